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

#include "base/text.h"
#include "parser/lua_value.h"
#include "records/parsed.h"
#include "records/records.h"

namespace grimtally {

const std::set<std::string, std::less<>>& validBGCodes();
const std::set<std::string, std::less<>>& validEventKinds();

// The distinct values a partition's counters are built from while its rows are read.
struct PartitionSets {
  std::unordered_set<std::string> owners;
  std::unordered_set<std::string> enemyNames;
  std::unordered_set<std::string> bgKeys;
};

// `records`: owner name -> list of friendly rows. `foes`: enemy name -> list of rows.
void extractFriendlyRows(const luaTable* records, ParsedPartition& part, PartitionSets& sets);
// The two steps of extractFriendlyRows, for a `records` read one owner at a time: one
// owner's list of rows appended to `out` (returns the rows the twink filter left out), and
// the counting of part.Matches from `from` on as friendly rows, once they are in order.
std::int64_t readOwnerRows(std::string_view key, const luaTable* rows,
                           std::vector<SyncMatchInput>& out);
void countFriendlyRows(ParsedPartition& part, std::size_t from, PartitionSets& sets);
void extractEnemyRows(const luaTable* foes, ParsedPartition& part, PartitionSets& sets);
// Its two steps, as for the friendly rows: one enemy's rows, and their counting.
void readEnemyRows(std::string_view key, const luaTable* rows, std::vector<SyncMatchInput>& out);
void countEnemyRows(ParsedPartition& part, std::size_t from, PartitionSets& sets);

// At most 30 events of known kinds; an empty list means the row has none.
std::vector<SyncMatchEvent> extractMatchEvents(const luaTable* events);

// getString of the key with surrounding white space removed.
std::string trimmedText(const luaTable* t, std::string_view key);

// A fixed list of keys a record is read by, in ascending byte order, with the range of
// the keys of each first byte. A record's values are reached by `index("key")`, which the
// compiler works out, so the list is the only place a schema's keys are written.
template <std::size_t N>
struct KeyList {
  std::array<std::string_view, N> keys;
  std::array<std::uint8_t, 257>
      from{};  // the keys beginning with byte c: from[c] .. from[c + 1] - 1

  consteval KeyList(const std::array<std::string_view, N>& list) : keys(list) {
    static_assert(N < 256);
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i].empty() || (i > 0 && !(keys[i - 1] < keys[i])))
        throw "keys must be non-empty and ascending";
    }
    std::size_t i = 0;
    for (std::size_t c = 0; c <= 256; ++c) {
      while (i < N && static_cast<unsigned char>(keys[i][0]) < c) ++i;
      from[c] = static_cast<std::uint8_t>(i);
    }
  }
  static constexpr std::size_t size() { return N; }
  constexpr std::string_view operator[](std::size_t i) const { return keys[i]; }
  // The position of `key` in the list; a key the list lacks does not compile.
  consteval std::size_t index(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return i;
    }
    throw "the key is not in the list";
  }
};

// The values of a fixed list of keys found in one pass over a table's Map: each entry is
// matched among the few keys sharing its first byte, far cheaper than one search per key
// on rows read field by field. An entry is null where the table lacks the key; a present
// nil is a non-null nil.
template <std::size_t N>
std::array<const LuaValue*, N> lookupKeys(const luaTable* t, const KeyList<N>& list) {
  std::array<const LuaValue*, N> out{};
  if (!t) return out;
  for (const LuaMapEntry& e : t->Map) {
    const std::string_view k = e.key();
    if (k.empty()) continue;
    const auto c = static_cast<unsigned char>(k[0]);
    for (std::size_t i = list.from[c], end = list.from[c + 1]; i < end; ++i) {
      const std::string_view want = list.keys[i];
      if (want.size() != k.size()) continue;
      std::size_t j = 1;
      while (j < k.size() && k[j] == want[j]) ++j;
      if (j == k.size()) {
        out[i] = &e.value;
        break;
      }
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
// The same texts as views, so nothing is copied until a record keeps one: a string's view
// points into its tree, a number's or boolean's text is written into `scratch`.
inline std::string_view textViewOf(const LuaValue* v, std::string& scratch) {
  if (!v) return {};
  if (v->kind == LuaKind::String) return v->stringView();
  scratch = luaValueToString(*v);
  return scratch;
}
inline std::string_view trimmedViewOf(const LuaValue* v, std::string& scratch) {
  return trimSpace(textViewOf(v, scratch));
}
inline std::string_view firstNonEmptyView(std::initializer_list<const LuaValue*> values,
                                          std::string& scratch) {
  for (const LuaValue* v : values) {
    if (std::string_view s = trimmedViewOf(v, scratch); !s.empty()) return s;
  }
  return {};
}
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
