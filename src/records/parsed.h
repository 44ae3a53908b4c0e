#pragma once
// One SavedVariables file as plain records: the reader fills it, the delta sync and the
// watcher read it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "records/record_list.h"
#include "records/records.h"

namespace grimtally {

// One guild partition of the add-on's root table, with the counts the status shows.
struct ParsedPartition {
  std::string HomeGuild;
  std::string HomeFaction;
  bool IsRoot = false;
  bool IsSolo = false;
  RecordList<SyncMatchInput> Matches;
  RecordList<SyncProfileInput> Profiles;
  RecordList<SyncDuelInput> Duels;
  RecordList<SyncMakgoraInput> Makgoras;
  std::int64_t PlayerCount = 0;
  std::int64_t EnemyPlayerCount = 0;
  std::int64_t EnemyMatchesCount = 0;
  std::int64_t FriendlyMatches = 0;
  std::int64_t UniqueBGCount = 0;
  std::map<std::int64_t, std::int64_t> BracketCounts;
  std::int64_t SkippedNonTwink = 0;

  bool hasRecords() const {
    return !Matches.empty() || !Profiles.empty() || !Duels.empty() || !Makgoras.empty();
  }
  // Gives back the memory of the records once they are uploaded; the counts stay.
  void releaseRecords() {
    Matches = {};
    Profiles = {};
    Duels = {};
    Makgoras = {};
  }
};

struct ParsedSavedVariables {
  std::string DBName;
  std::string Uploader;
  std::vector<ParsedPartition> Partitions;
  RecordList<SyncFeedbackInput> FeedbackQueue;
  // What looks damaged in the file, one text each, naming the field: a partition whose name
  // (or an owner's) is longer than any the game writes is left out whole.
  std::vector<std::string> Faults;
};

}  // namespace grimtally
