#pragma once
// Battleground match rows of a partition, the twink filter, and the key that counts one
// battleground once. Also the value conversions every record section shares.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "parser/lua_value.h"
#include "parser/saved_variables.h"
#include "syncer/wire/records.h"

namespace grimtally {

const std::set<std::int64_t>& validBrackets();
const std::set<std::string, std::less<>>& validBGCodes();
const std::set<std::string, std::less<>>& validEventKinds();
inline bool isValidBracket(std::int64_t b) { return validBrackets().contains(b); }

// The distinct values a partition's counters are built from while its rows are read.
struct PartitionSets {
  std::unordered_set<std::string> owners;
  std::unordered_set<std::string> enemyNames;
  std::unordered_set<std::string> bgKeys;
};

// `records`: owner name -> list of friendly rows. `foes`: enemy name -> list of rows.
void extractFriendlyRows(const luaTable* records, ParsedPartition& part, PartitionSets& sets);
void extractEnemyRows(const luaTable* foes, ParsedPartition& part, PartitionSets& sets);

// At most 30 events of known kinds; an empty list means the row has none.
std::vector<SyncMatchEvent> extractMatchEvents(const luaTable* events);
std::string uniqueBGKey(const SyncMatchInput& m);

// getString of the key with surrounding white space removed.
std::string trimmedText(const luaTable* t, std::string_view key);

}  // namespace grimtally
