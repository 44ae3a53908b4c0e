#include "parser/duels.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "parser/matches.h"
#include "parser/saved_variables.h"

namespace grimtally {

namespace {

constexpr KeyList<28> kDuelKeys{{"bracket",
                                 "confirmed",
                                 "did",
                                 "dur",
                                 "id",
                                 "l",
                                 "lBr",
                                 "lCls",
                                 "lFac",
                                 "lLvl",
                                 "loser",
                                 "loserClass",
                                 "loserConfirmed",
                                 "loserFaction",
                                 "method",
                                 "reporter",
                                 "t",
                                 "w",
                                 "wBr",
                                 "wCls",
                                 "wFac",
                                 "wLvl",
                                 "winner",
                                 "winnerClass",
                                 "winnerFaction",
                                 "witnessCount",
                                 "witnesses",
                                 "zone"}};
enum DuelKey : std::size_t {
  kDBracket,
  kDConfirmed,
  kDDid,
  kDDur,
  kDId,
  kDL,
  kDLBr,
  kDLCls,
  kDLFac,
  kDLLvl,
  kDLoser,
  kDLoserClass,
  kDLoserConfirmed,
  kDLoserFaction,
  kDMethod,
  kDReporter,
  kDT,
  kDW,
  kDWBr,
  kDWCls,
  kDWFac,
  kDWLvl,
  kDWinner,
  kDWinnerClass,
  kDWinnerFaction,
  kDWitnessCount,
  kDWitnesses,
  kDZone,
};
static_assert(kDuelKeys[kDZone] == "zone");

constexpr KeyList<41> kMakgoraKeys{{"bracket",
                                    "cid",
                                    "contractId",
                                    "contract_id",
                                    "dur",
                                    "duration",
                                    "l",
                                    "lBr",
                                    "lCls",
                                    "lFac",
                                    "lLvl",
                                    "lRating",
                                    "loser",
                                    "loserClass",
                                    "loserFaction",
                                    "loserName",
                                    "loserRating",
                                    "loserSigned",
                                    "loser_signed",
                                    "method",
                                    "season",
                                    "seasonId",
                                    "season_id",
                                    "t",
                                    "ts",
                                    "verified",
                                    "w",
                                    "wBr",
                                    "wCls",
                                    "wFac",
                                    "wLvl",
                                    "wRating",
                                    "winner",
                                    "winnerClass",
                                    "winnerFaction",
                                    "winnerName",
                                    "winnerRating",
                                    "witnessCount",
                                    "witness_count",
                                    "witnesses",
                                    "zone"}};
enum MakgoraKey : std::size_t {
  kMBracket,
  kMCid,
  kMContractId,
  kMContract_id,
  kMDur,
  kMDuration,
  kML,
  kMLBr,
  kMLCls,
  kMLFac,
  kMLLvl,
  kMLRating,
  kMLoser,
  kMLoserClass,
  kMLoserFaction,
  kMLoserName,
  kMLoserRating,
  kMLoserSigned,
  kMLoser_signed,
  kMMethod,
  kMSeason,
  kMSeasonId,
  kMSeason_id,
  kMT,
  kMTs,
  kMVerified,
  kMW,
  kMWBr,
  kMWCls,
  kMWFac,
  kMWLvl,
  kMWRating,
  kMWinner,
  kMWinnerClass,
  kMWinnerFaction,
  kMWinnerName,
  kMWinnerRating,
  kMWitnessCount,
  kMWitness_count,
  kMWitnesses,
  kMZone,
};
static_assert(kMakgoraKeys[kMZone] == "zone");

// An entry is a record when it names a fighter; anything else is a group of records.
// `f` gets the values of `keys` in each record.
template <std::size_t N, typename F>
void forEachRecord(const luaTable* list, const KeyList<N>& keys,
                   std::initializer_list<std::size_t> nameKeys, F&& f) {
  std::string scratch;
  forEachItem(list, [&](const LuaValue& v) {
    if (v.kind != LuaKind::Table) return;
    const auto r = lookupKeys(v.table, keys);
    if (std::any_of(nameKeys.begin(), nameKeys.end(),
                    [&](std::size_t k) { return !textViewOf(r[k], scratch).empty(); })) {
      f(r);
      return;
    }
    forEachItem(v.table, [&](const LuaValue& inner) {
      if (inner.kind == LuaKind::Table) f(lookupKeys(inner.table, keys));
    });
  });
}

// A fighter's own bracket: the recorded one, else the one of its level when that is
// at least `minLevel` and at most `maxLevel`.
std::int64_t fighterBracket(const LuaValue* recorded, std::int64_t level, std::int64_t maxLevel) {
  std::int64_t br = intOf(recorded);
  if (br == 0 && level >= 10 && level <= maxLevel) br = level / 10 * 10 + 9;
  return br;
}

std::int64_t agreedBracket(std::int64_t w, std::int64_t l) { return w >= 1 && w == l ? w : 0; }

std::string upperFirst(std::initializer_list<const LuaValue*> values) {
  std::string scratch;
  return toUpper(firstNonEmptyView(values, scratch));
}

std::string factionFirst(std::initializer_list<const LuaValue*> values) {
  std::string scratch;
  return cleanFaction(firstNonEmptyView(values, scratch));
}

// getBoolOrNumLua over values already looked up (null = absent).
bool boolOrNumFirst(std::initializer_list<const LuaValue*> values) {
  for (const LuaValue* v : values) {
    if (auto b = v ? boolOrNumOf(*v) : std::nullopt) return *b;
  }
  return false;
}

std::string methodOf(const LuaValue* v) {
  std::string scratch;
  return normalizeDuelMethod(trimmedViewOf(v, scratch));
}

bool countsAsMarked(const LuaValue& v) {
  switch (v.kind) {
    case LuaKind::Nil:
      return false;
    case LuaKind::Boolean:
      return v.boolean;
    case LuaKind::Number:
      return v.num != 0;
    case LuaKind::String:
    case LuaKind::Table:
      return true;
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
    if (countsAsMarked(e.value)) add(e.key());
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
  forEachRecord(duels, kDuelKeys, {kDW, kDL, kDWinner, kDLoser}, [&](const auto& r) {
    SyncDuelInput d;
    d.Winner = firstNonEmptyOf({r[kDW], r[kDWinner]});
    d.Loser = firstNonEmptyOf({r[kDL], r[kDLoser]});
    if (d.Winner.empty() || d.Loser.empty()) return;
    d.ID = firstNonEmptyOf({r[kDDid], r[kDId]});
    d.Did = d.ID;
    d.WinnerLevel = intOf(r[kDWLvl]);
    d.LoserLevel = intOf(r[kDLLvl]);
    // A plain duel keeps any recorded bracket; only a missing one is inferred.
    d.Bracket = intOf(r[kDBracket]);
    if (d.Bracket == 0) {
      d.Bracket = agreedBracket(fighterBracket(r[kDWBr], d.WinnerLevel, 59),
                                fighterBracket(r[kDLBr], d.LoserLevel, 59));
    }
    d.Witnesses = extractWitnesses(tableOf(r[kDWitnesses]));
    d.WitnessCount = intOf(r[kDWitnessCount]);
    if (d.WitnessCount == 0) d.WitnessCount = static_cast<std::int64_t>(d.Witnesses.size());
    d.WinnerClass = upperFirst({r[kDWCls], r[kDWinnerClass]});
    d.LoserClass = upperFirst({r[kDLCls], r[kDLoserClass]});
    d.WinnerFaction = factionFirst({r[kDWFac], r[kDWinnerFaction]});
    d.LoserFaction = factionFirst({r[kDLFac], r[kDLoserFaction]});
    d.Method = methodOf(r[kDMethod]);
    d.Zone = trimmedTextOf(r[kDZone]);
    d.T = intOf(r[kDT]);
    d.Dur = intOf(r[kDDur]);
    d.Confirmed = boolOf(r[kDConfirmed]);
    d.LoserConfirmed = boolOf(r[kDLoserConfirmed]);
    d.Reporter = trimmedTextOf(r[kDReporter]);
    out.push_back(std::move(d));
  });
  return out;
}

std::vector<SyncMakgoraInput> extractMakgoras(const luaTable* makgoras) {
  std::vector<SyncMakgoraInput> out;
  constexpr std::int64_t kMaxLevel = 60;  // a Mak'gora is fought below level 60
  const std::initializer_list<std::size_t> names = {kMW,     kML,          kMWinner,
                                                    kMLoser, kMWinnerName, kMLoserName};
  forEachRecord(makgoras, kMakgoraKeys, names, [&](const auto& r) {
    SyncMakgoraInput m;
    m.Winner = firstNonEmptyOf({r[kMW], r[kMWinner], r[kMWinnerName]});
    m.Loser = firstNonEmptyOf({r[kML], r[kMLoser], r[kMLoserName]});
    if (m.Winner.empty() || m.Loser.empty()) return;
    m.WinnerLevel = intOf(r[kMWLvl]);
    m.LoserLevel = intOf(r[kMLLvl]);
    if (m.WinnerLevel >= kMaxLevel || m.LoserLevel >= kMaxLevel) return;
    m.Bracket = intOf(r[kMBracket]);
    if (m.Bracket >= kMaxLevel) return;
    if (m.Bracket == 0) {
      std::int64_t w = fighterBracket(r[kMWBr], m.WinnerLevel, INT64_MAX);
      std::int64_t l = fighterBracket(r[kMLBr], m.LoserLevel, INT64_MAX);
      if (w >= kMaxLevel || l >= kMaxLevel) return;
      m.Bracket = agreedBracket(w, l);
    }
    if (m.Bracket >= 1 && !isValidBracket(m.Bracket)) return;

    m.T = intOf(r[kMT]);
    if (m.T == 0) m.T = intOf(r[kMTs]);
    m.Dur = intOf(r[kMDur]);
    if (m.Dur == 0) m.Dur = intOf(r[kMDuration]);
    m.WinnerRating = intOf(r[kMWRating]);
    if (m.WinnerRating == 0) m.WinnerRating = intOf(r[kMWinnerRating]);
    m.LoserRating = intOf(r[kMLRating]);
    if (m.LoserRating == 0) m.LoserRating = intOf(r[kMLoserRating]);

    m.Witnesses = extractWitnesses(tableOf(r[kMWitnesses]));
    std::int64_t count = intOf(r[kMWitnessCount]);
    if (count == 0) count = intOf(r[kMWitness_count]);
    m.WitnessCount = std::max(count, static_cast<std::int64_t>(m.Witnesses.size()));

    m.ContractID = firstNonEmptyOf({r[kMContractId], r[kMContract_id], r[kMCid]});
    m.SeasonID = firstNonEmptyOf({r[kMSeasonId], r[kMSeason_id], r[kMSeason]});
    m.WinnerClass = upperFirst({r[kMWCls], r[kMWinnerClass]});
    m.LoserClass = upperFirst({r[kMLCls], r[kMLoserClass]});
    m.WinnerFaction = factionFirst({r[kMWFac], r[kMWinnerFaction]});
    m.LoserFaction = factionFirst({r[kMLFac], r[kMLoserFaction]});
    m.Method = methodOf(r[kMMethod]);
    m.Zone = trimmedTextOf(r[kMZone]);
    m.LoserSigned = boolOrNumFirst({r[kMLoserSigned], r[kMLoser_signed]});
    m.Verified = boolOrNumFirst({r[kMVerified]});
    out.push_back(std::move(m));
  });
  return out;
}

}  // namespace grimtally
