#pragma once
// Delta sync: canonical keys and short digests decide which records go up; a
// partition's digests are committed only after all its batches were accepted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// The first 8 bytes of the SHA-256 of a canonical encoding, as 16 lower-case hex characters.
std::string hashJSONShort(std::string_view encodedJSON);
// Faction, ":" and the guild name trimmed and lower.
std::string partitionKey(std::string_view guild, std::string_view faction);
std::string matchCanonicalKey(std::string_view partitionKey, std::string_view partitionFaction,
                              const MatchFields& m);
std::string profileCanonicalKey(std::string_view partitionKey, std::string_view partitionFaction,
                                const ProfileFields& p);
std::string duelCanonicalKey(std::string_view partitionKey, const SyncDuelInput& d);
std::string makgoraCanonicalKey(std::string_view partitionKey, const SyncMakgoraInput& m);
std::string feedbackCanonicalKey(const SyncFeedbackInput& f);

// Records of one kind to send: positions in the parsed list, with the key and digest each one
// leaves in the state once accepted (in list order, so a later duplicate key wins), and their
// canonical encodings, which stay in the parsed list (they last as long as it does). A first
// pass chooses every record of a file before its first batch goes, so the keys are held end
// to end in one text and the digests beside them, not as two strings a record (with the
// records released as they are accepted, a 200 MB first pass peaks at 132 MB, not 149).
struct ChangedRecords {
  std::vector<std::size_t> Index;
  std::vector<std::string_view> Encoded;
  bool empty() const { return Index.empty(); }
  std::size_t size() const { return Index.size(); }
  void reserve(std::size_t n);
  void add(std::size_t index, std::string_view key, std::string_view digest,
           std::string_view encoded);
  std::string_view key(std::size_t i) const;
  std::string_view digest(std::size_t i) const { return {digests_[i].data(), kDigestChars}; }
  // Records [from, to) of the selection (clamped to its size) joined by ",", ready for
  // EncodedRecordLists.
  std::string encoded(std::size_t from, std::size_t to) const;

 private:
  static constexpr std::size_t kDigestChars = 16;
  std::string keys_;
  std::vector<std::size_t> keyEnds_;
  std::vector<std::array<char, kDigestChars>> digests_;
};

// One partition's guild and faction after trimming and fallbacks, and, when it is complete,
// its changed records. Comparison is against the state only, never against earlier records
// of the same pass.
struct PartitionSelection {
  std::string Guild;
  std::string Faction;
  bool Complete = false;
  std::string Key;
  ChangedRecords Matches, Profiles, Duels, Makgoras;
};

PartitionSelection selectPartition(const ParsedPartition& part, const SyncState& state,
                                   std::string_view fallbackGuild, std::string_view fallbackFaction,
                                   bool forceFull);
ChangedRecords selectChangedFeedback(const RecordList<SyncFeedbackInput>& notes,
                                     const SyncState& state, bool forceFull);

}  // namespace grimtally
