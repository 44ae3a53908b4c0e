/*
 * ParseSavedVariables reads the root table's entries first, then puts the root partition at the
 * front, followed by those of byGuild and solo. extractPartition fills the latter two, one entry's
 * tree at a time. A solo partition without a faction gets the root's at the end.
 */
#pragma once
// The add-on's root table read into guild partitions of plain records.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/lua_value.h"
#include "records/records.h"
#include "records/rules.h"

namespace grimtally {

struct ParsedPartition {
  std::string HomeGuild;
  std::string HomeFaction;
  bool IsRoot = false;
  bool IsSolo = false;
  std::vector<SyncMatchInput> Matches;
  std::vector<SyncProfileInput> Profiles;
  std::vector<SyncDuelInput> Duels;
  std::vector<SyncMakgoraInput> Makgoras;
  std::int64_t PlayerCount = 0;
  std::int64_t EnemyPlayerCount = 0;
  std::int64_t EnemyMatchesCount = 0;
  std::int64_t FriendlyMatches = 0;
  std::int64_t UniqueBGCount = 0;
  std::map<std::int64_t, std::int64_t> BracketCounts;
  std::int64_t SkippedNonTwink = 0;

  // Decides whether a byGuild or solo partition is kept; the root's stays even when empty.
  bool hasRecords() const {
    return !Matches.empty() || !Profiles.empty() || !Duels.empty() || !Makgoras.empty();
  }
};

struct ParsedSavedVariables {
  std::string DBName;
  std::string Uploader;
  std::vector<ParsedPartition> Partitions;
  std::vector<SyncFeedbackInput> FeedbackQueue;
};

// "could not find GrimtallyDB or EmberhollowDB table in SavedVariables file"
const Error& errMissingSavedVariablesTable();

Result<ParsedSavedVariables> ParseSavedVariables(std::string_view data);

ParsedPartition extractPartition(std::string_view guild, std::string_view faction, bool isRoot,
                                 bool isSolo, const luaTable* table);
// Takes the first non-empty cleaned faction in armory key order, or "" if none.
std::string inferPartitionFaction(const luaTable* table);
// charGuild is consulted only when armory has no string keys.
std::string inferUploaderName(const luaTable* root);

}  // namespace grimtally
