#pragma once
// Delta sync: canonical keys and short digests decide which records go up; a
// partition's digests are committed only after all its batches were accepted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "syncer/client.h"

namespace grimtally {

struct SyncPartitionOutcome {
  std::string GuildName;
  std::string Faction;
  std::int64_t MatchesSent = 0;
  std::int64_t ProfilesSent = 0;
  std::int64_t DuelsSent = 0;
  std::int64_t MakgorasSent = 0;
  std::int64_t FeedbackSent = 0;
  std::int64_t RowsChanged = 0;
  std::int64_t BatchesSent = 0;
  bool Recomputed = false;
  bool SkippedUpToDate = false;
  bool SkippedIncomplete = false;
};

struct SyncRunOutcome {
  std::vector<SyncPartitionOutcome> Partitions;
  std::int64_t TotalMatchesSent = 0;
  std::int64_t TotalProfilesSent = 0;
  std::int64_t TotalDuelsSent = 0;
  std::int64_t TotalMakgorasSent = 0;
  std::int64_t TotalFeedbackSent = 0;
  std::int64_t TotalRowsChanged = 0;
  std::int64_t TotalBatchesSent = 0;
};

std::string hashJSONShort(std::string_view encodedJSON);
std::string matchCanonicalKey(std::string_view partitionKey, std::string_view partitionFaction,
                              const SyncMatchInput& m);
std::string profileCanonicalKey(std::string_view partitionKey, std::string_view partitionFaction,
                                const SyncProfileInput& p);
std::string duelCanonicalKey(std::string_view partitionKey, const SyncDuelInput& d);
std::string makgoraCanonicalKey(std::string_view partitionKey, const SyncMakgoraInput& m);
std::string feedbackCanonicalKey(const SyncFeedbackInput& f);

}  // namespace grimtally
