#pragma once
// Battleground match rows of a partition, the twink filter, and the key that counts one
// battleground once. Also the value conversions every record section shares.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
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

// The values of a fixed list of keys (in ascending byte order) found in one pass over a
// table's sorted Map: far cheaper than one search per key on rows read field by field.
// An entry is null where the table lacks the key; a present nil is a non-null nil.
template <std::size_t N>
std::array<const LuaValue*, N> lookupKeys(const luaTable* t, const std::array<std::string_view, N>& keys) {
  std::array<const LuaValue*, N> out{};
  if (!t) return out;
  std::size_t i = 0;
  for (auto it = t->Map.begin(); i < N && it != t->Map.end();) {
    // Keys mostly differ in their first byte; decide those without a call to memcmp.
    const std::string_view k = it->key;
    int c = !k.empty() && !keys[i].empty() && k[0] != keys[i][0]
                ? (static_cast<unsigned char>(k[0]) < static_cast<unsigned char>(keys[i][0]) ? -1 : 1)
                : k.compare(keys[i]);
    if (c < 0) {
      ++it;
    } else if (c > 0) {
      ++i;
    } else {
      out[i++] = &it->value;
      ++it;
    }
  }
  return out;
}

// Visits the values of a table in `items` order (Array, then NumMap, then Map) without
// building the list.
template <typename F>
void forEachItem(const luaTable* t, F&& f) {
  if (!t) return;
  for (const LuaValue& v : t->Array) f(v);
  for (const LuaNumEntry& e : t->NumMap) f(e.value);
  for (const LuaMapEntry& e : t->Map) f(e.value);
}

// The accessors of lua_value.h applied to a value found by lookupKeys (null = absent).
std::string textOf(const LuaValue* v);
std::string trimmedTextOf(const LuaValue* v);
std::string firstNonEmptyOf(std::initializer_list<const LuaValue*> values);
std::optional<std::int64_t> intPtrOf(const LuaValue* v);
inline std::int64_t intOf(const LuaValue* v) { return intPtrOf(v).value_or(0); }
inline std::optional<bool> boolPtrOf(const LuaValue* v) {
  if (!v || v->kind != LuaKind::Boolean) return std::nullopt;
  return v->boolean;
}
inline bool boolOf(const LuaValue* v) { return boolPtrOf(v).value_or(false); }
inline const luaTable* tableOf(const LuaValue* v) {
  return v && v->kind == LuaKind::Table ? v->table : nullptr;
}

}  // namespace grimtally
