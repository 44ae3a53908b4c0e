#include "parser/duels.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "parser/matches.h"
#include "parser/saved_variables.h"

namespace grimtally {

namespace {

// An entry is a record when it names a fighter; anything else is a group of records.
template <typename F>
void forEachRecord(const luaTable* list, std::initializer_list<std::string_view> nameKeys, F&& f) {
  auto isRecord = [&](const luaTable* t) {
    return std::any_of(nameKeys.begin(), nameKeys.end(),
                       [&](std::string_view k) { return !getString(t, k).empty(); });
  };
  for (const LuaValue& v : items(list)) {
    if (v.kind != LuaKind::Table) continue;
    if (isRecord(v.table)) {
      f(v.table);
      continue;
    }
    for (const LuaValue& inner : items(v.table)) {
      if (inner.kind == LuaKind::Table) f(inner.table);
    }
  }
}

// A fighter's own bracket: the recorded one, else the one of its level when that is
// at least `minLevel` and at most `maxLevel`.
std::int64_t fighterBracket(const luaTable* r, std::string_view key, std::int64_t level,
                            std::int64_t maxLevel) {
  std::int64_t br = getInt(r, key);
  if (br == 0 && level >= 10 && level <= maxLevel) br = level / 10 * 10 + 9;
  return br;
}

std::int64_t agreedBracket(std::int64_t w, std::int64_t l) { return w >= 1 && w == l ? w : 0; }

std::string upperFirst(const luaTable* r, std::initializer_list<std::string_view> keys) {
  return toUpper(firstNonEmptyLuaString(r, keys));
}

std::string factionFirst(const luaTable* r, std::initializer_list<std::string_view> keys) {
  return cleanFaction(firstNonEmptyLuaString(r, keys));
}

bool countsAsMarked(const LuaValue& v) {
  switch (v.kind) {
    case LuaKind::Nil: return false;
    case LuaKind::Boolean: return v.boolean;
    case LuaKind::Number: return v.num != 0;
    case LuaKind::String:
    case LuaKind::Table: return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> extractWitnesses(const luaTable* witnesses) {
  std::vector<std::string> names;
  if (!witnesses) return names;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string_view name = trimSpace(raw);
    if (name.empty()) return;
    if (!seen.insert(toLower(name)).second) return;
    names.emplace_back(name);
  };
  for (const LuaValue& v : witnesses->Array) {
    if (v.kind == LuaKind::String) add(v.stringView());
  }
  for (const LuaNumEntry& e : witnesses->NumMap) {
    if (e.value.kind == LuaKind::String) add(e.value.stringView());
  }
  for (const LuaMapEntry& e : witnesses->Map) {
    if (countsAsMarked(e.value)) add(e.key);
  }
  return names;
}

std::string normalizeDuelMethod(std::string_view method) {
  std::string m = trimLower(method);
  if (m.empty() || m == "k" || m == "ko") return "ko";
  if (m == "f" || m == "flee") return "flee";
  return m;
}

std::vector<SyncDuelInput> extractDuels(const luaTable* duels) {
  std::vector<SyncDuelInput> out;
  forEachRecord(duels, {"w", "l", "winner", "loser"}, [&](const luaTable* r) {
    SyncDuelInput d;
    d.Winner = firstNonEmptyLuaString(r, {"w", "winner"});
    d.Loser = firstNonEmptyLuaString(r, {"l", "loser"});
    if (d.Winner.empty() || d.Loser.empty()) return;
    d.ID = firstNonEmptyLuaString(r, {"did", "id"});
    d.Did = d.ID;
    d.WinnerLevel = getInt(r, "wLvl");
    d.LoserLevel = getInt(r, "lLvl");
    // A plain duel keeps any recorded bracket; only a missing one is inferred.
    d.Bracket = getInt(r, "bracket");
    if (d.Bracket == 0) {
      d.Bracket = agreedBracket(fighterBracket(r, "wBr", d.WinnerLevel, 59),
                                fighterBracket(r, "lBr", d.LoserLevel, 59));
    }
    d.Witnesses = extractWitnesses(getTable(r, "witnesses"));
    d.WitnessCount = getInt(r, "witnessCount");
    if (d.WitnessCount == 0) d.WitnessCount = static_cast<std::int64_t>(d.Witnesses.size());
    d.WinnerClass = upperFirst(r, {"wCls", "winnerClass"});
    d.LoserClass = upperFirst(r, {"lCls", "loserClass"});
    d.WinnerFaction = factionFirst(r, {"wFac", "winnerFaction"});
    d.LoserFaction = factionFirst(r, {"lFac", "loserFaction"});
    d.Method = normalizeDuelMethod(firstNonEmptyLuaString(r, {"method"}));
    d.Zone = trimmedText(r, "zone");
    d.T = getInt64(r, "t");
    d.Dur = getInt64(r, "dur");
    d.Confirmed = getBool(r, "confirmed");
    d.LoserConfirmed = getBool(r, "loserConfirmed");
    d.Reporter = trimmedText(r, "reporter");
    out.push_back(std::move(d));
  });
  return out;
}

std::vector<SyncMakgoraInput> extractMakgoras(const luaTable* makgoras) {
  std::vector<SyncMakgoraInput> out;
  constexpr std::int64_t kMaxLevel = 60;  // a Mak'gora is fought below level 60
  forEachRecord(makgoras, {"w", "l", "winner", "loser", "winnerName", "loserName"}, [&](const luaTable* r) {
    SyncMakgoraInput m;
    m.Winner = firstNonEmptyLuaString(r, {"w", "winner", "winnerName"});
    m.Loser = firstNonEmptyLuaString(r, {"l", "loser", "loserName"});
    if (m.Winner.empty() || m.Loser.empty()) return;
    m.WinnerLevel = getInt(r, "wLvl");
    m.LoserLevel = getInt(r, "lLvl");
    if (m.WinnerLevel >= kMaxLevel || m.LoserLevel >= kMaxLevel) return;
    m.Bracket = getInt(r, "bracket");
    if (m.Bracket >= kMaxLevel) return;
    if (m.Bracket == 0) {
      std::int64_t w = fighterBracket(r, "wBr", m.WinnerLevel, INT64_MAX);
      std::int64_t l = fighterBracket(r, "lBr", m.LoserLevel, INT64_MAX);
      if (w >= kMaxLevel || l >= kMaxLevel) return;
      m.Bracket = agreedBracket(w, l);
    }
    if (m.Bracket >= 1 && !isValidBracket(m.Bracket)) return;

    m.T = getInt64(r, "t");
    if (m.T == 0) m.T = getInt64(r, "ts");
    m.Dur = getInt64(r, "dur");
    if (m.Dur == 0) m.Dur = getInt64(r, "duration");
    m.WinnerRating = getInt(r, "wRating");
    if (m.WinnerRating == 0) m.WinnerRating = getInt(r, "winnerRating");
    m.LoserRating = getInt(r, "lRating");
    if (m.LoserRating == 0) m.LoserRating = getInt(r, "loserRating");

    m.Witnesses = extractWitnesses(getTable(r, "witnesses"));
    std::int64_t count = getInt(r, "witnessCount");
    if (count == 0) count = getInt(r, "witness_count");
    m.WitnessCount = std::max(count, static_cast<std::int64_t>(m.Witnesses.size()));

    m.ContractID = firstNonEmptyLuaString(r, {"contractId", "contract_id", "cid"});
    m.SeasonID = firstNonEmptyLuaString(r, {"seasonId", "season_id", "season"});
    m.WinnerClass = upperFirst(r, {"wCls", "winnerClass"});
    m.LoserClass = upperFirst(r, {"lCls", "loserClass"});
    m.WinnerFaction = factionFirst(r, {"wFac", "winnerFaction"});
    m.LoserFaction = factionFirst(r, {"lFac", "loserFaction"});
    m.Method = normalizeDuelMethod(firstNonEmptyLuaString(r, {"method"}));
    m.Zone = trimmedText(r, "zone");
    m.LoserSigned = getBoolOrNumLua(r, {"loserSigned", "loser_signed"});
    m.Verified = getBoolOrNumLua(r, {"verified"});
    out.push_back(std::move(m));
  });
  return out;
}

}  // namespace grimtally
