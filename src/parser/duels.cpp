/*
 * Turns the addon's Lua tables of duels and Mak'gora fights into flat records for the sync. Both
 * extractors hand their table to forEachRecord, which finds the records, looks up a fixed list of
 * keys in each and passes the values on by position. The extractor then settles each field from
 * its short or long spelling, works out a missing bracket from the two fighters, and appends the
 * record. A record without both fighters' names is dropped without a report, and a Mak'gora also
 * for a level or bracket out of range. Nothing is kept between calls.
 */
#include "parser/duels.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "parser/matches.h"
#include "records/rules.h"

namespace grimtally {

namespace {

// The names stand in ascending byte order, capitals before lower case, so "witnessCount" comes
// before "witnesses". A new name goes in at its place and raises the size in the type. The
// extractor asks index() for positions instead of writing numbers, so an insertion does not shift
// any field.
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

// Same byte order as above, with '_' between the capitals and the lower-case letters:
// "contractId", then "contract_id". Several fields have two or three spellings here; which one
// wins is decided in extractMakgoras, not by the order of this list.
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

// An entry is a record when it names a fighter; anything else is a group of records.
// `f` gets the values of `keys` in each record.
template <std::size_t N, typename F>
void forEachRecord(const luaTable* list, const KeyList<N>& keys,
                   std::initializer_list<std::size_t> nameKeys, F&& f) {
  // One buffer serves all the name tests. Each view is only asked whether it is empty, so none is
  // still in use when the next test takes the buffer again.
  std::string scratch;
  forEachItem(list, [&](const LuaValue& v) {
    if (v.kind != LuaKind::Table) return;
    const auto r = lookupKeys(v.table, keys);
    // One name is enough to make the entry a record. An entry with a winner but no loser is
    // therefore not searched as a group; it goes to `f`, which drops it.
    if (std::any_of(nameKeys.begin(), nameKeys.end(),
                    [&](std::size_t k) { return !textViewOf(r[k], scratch).empty(); })) {
      f(r);
      return;
    }
    // Groups are opened one level deep. The inner tables are not tested for a name here, so `f`
    // must itself turn away those that are no record, as both extractors do by asking for both
    // names.
    forEachItem(v.table, [&](const LuaValue& inner) {
      if (inner.kind == LuaKind::Table) f(lookupKeys(inner.table, keys));
    });
  });
}

// A fighter's own bracket: the recorded one, else the one of its level when that is
// at least `minLevel` and at most `maxLevel`.
std::int64_t fighterBracket(const LuaValue* recorded, std::int64_t level, std::int64_t maxLevel) {
  std::int64_t br = intOf(recorded);
  // Integer division drops the last digit: level 34 gives 3 * 10 + 9 = 39, and 59 stays 59. A
  // level below 10 or above `maxLevel` leaves 0, which stands for no bracket. Only a recorded 0
  // counts as missing; any other recorded number is returned unchecked.
  if (br == 0 && level >= 10 && level <= maxLevel) br = level / 10 * 10 + 9;
  return br;
}

// 39 and 39 give 39; 39 and 49 give 0, as do two fighters without a bracket.
std::int64_t agreedBracket(std::int64_t w, std::int64_t l) { return w >= 1 && w == l ? w : 0; }

// The view may point into `scratch`, so the upper-case copy has to be made before this function
// returns.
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
  // The first value that can be read decides, even when it reads as false: a false "loserSigned"
  // is not overruled by a true "loser_signed". Later spellings count only where the earlier ones
  // are absent or unreadable.
  for (const LuaValue* v : values) {
    if (auto b = v ? boolOrNumOf(*v) : std::nullopt) return *b;
  }
  return false;
}

std::string methodOf(const LuaValue* v) {
  std::string scratch;
  return normalizeDuelMethod(trimmedViewOf(v, scratch));
}

}  // namespace

// Takes witnesses written as a list of names or as a set with the names as keys, also mixed in one
// table. A null table gives no names.
std::vector<std::string> extractWitnesses(const luaTable* witnesses) {
  std::vector<std::string> names;
  if (!witnesses) return names;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string_view name = trimSpace(raw);
    if (name.empty()) return;
    // Names are compared in lower case but kept as first met: "Anna" followed by "anna" leaves
    // "Anna". The order of the three loops below thus decides which spelling stays.
    if (!seen.insert(toLower(name)).second) return;
    names.emplace_back(name);
  };
  for (const LuaValue& v : witnesses->Array) {
    if (v.kind == LuaKind::String) add(v.stringView());
  }
  for (const LuaNumEntry& e : witnesses->NumMap) {
    if (e.value.kind == LuaKind::String) add(e.value.stringView());
  }
  // In the set form the name is the key, and the value only tells whether it is marked.
  for (const LuaMapEntry& e : witnesses->Map) {
    if (marksKey(e.value, MarkingNumbers::NonZero)) add(e.key());
  }
  return names;
}

// A missing method counts as "ko", so an empty result never leaves here. Words other than the
// known short forms pass through trimmed and in lower case, not rejected.
std::string normalizeDuelMethod(std::string_view method) {
  std::string m = trimLower(method);
  if (m.empty() || m == "k" || m == "ko") return "ko";
  if (m == "f" || m == "flee") return "flee";
  return m;
}

std::vector<SyncDuelInput> extractDuels(const luaTable* duels) {
  std::vector<SyncDuelInput> out;
  forEachRecord(
      duels, kDuelKeys,
      {kDuelKeys.index("w"), kDuelKeys.index("l"), kDuelKeys.index("winner"),
       kDuelKeys.index("loser")},
      [&](const auto& r) {
        SyncDuelInput d;
        d.Winner = firstNonEmptyOf({r[kDuelKeys.index("w")], r[kDuelKeys.index("winner")]});
        d.Loser = firstNonEmptyOf({r[kDuelKeys.index("l")], r[kDuelKeys.index("loser")]});
        // Also drops the inner tables of a group that are no duel at all, since forEachRecord does
        // not check those.
        if (d.Winner.empty() || d.Loser.empty()) return;
        d.ID = firstNonEmptyOf({r[kDuelKeys.index("did")], r[kDuelKeys.index("id")]});
        d.Did = d.ID;
        d.WinnerLevel = intOf(r[kDuelKeys.index("wLvl")]);
        d.LoserLevel = intOf(r[kDuelKeys.index("lLvl")]);
        // A plain duel keeps any recorded bracket; only a missing one is inferred.
        d.Bracket = intOf(r[kDuelKeys.index("bracket")]);
        if (d.Bracket == 0) {
          // The limit of 59 keeps a level 60 fighter from getting bracket 69; such a fighter has
          // none unless one was recorded. Levels 34 and 37 agree on 39, while 34 and 41 give 39
          // against 49 and so 0.
          d.Bracket = agreedBracket(fighterBracket(r[kDuelKeys.index("wBr")], d.WinnerLevel, 59),
                                    fighterBracket(r[kDuelKeys.index("lBr")], d.LoserLevel, 59));
        }
        d.Witnesses = extractWitnesses(tableOf(r[kDuelKeys.index("witnesses")]));
        d.WitnessCount = intOf(r[kDuelKeys.index("witnessCount")]);
        // A recorded count stands even when it is lower than the number of names; the Mak'gora
        // code below takes the larger of the two. The names must be read before this line.
        if (d.WitnessCount == 0) d.WitnessCount = static_cast<std::int64_t>(d.Witnesses.size());
        d.WinnerClass = upperFirst({r[kDuelKeys.index("wCls")], r[kDuelKeys.index("winnerClass")]});
        d.LoserClass = upperFirst({r[kDuelKeys.index("lCls")], r[kDuelKeys.index("loserClass")]});
        d.WinnerFaction =
            factionFirst({r[kDuelKeys.index("wFac")], r[kDuelKeys.index("winnerFaction")]});
        d.LoserFaction =
            factionFirst({r[kDuelKeys.index("lFac")], r[kDuelKeys.index("loserFaction")]});
        d.Method = methodOf(r[kDuelKeys.index("method")]);
        d.Zone = trimmedTextOf(r[kDuelKeys.index("zone")]);
        d.T = intOf(r[kDuelKeys.index("t")]);
        d.Dur = intOf(r[kDuelKeys.index("dur")]);
        d.Confirmed = boolOf(r[kDuelKeys.index("confirmed")]);
        d.LoserConfirmed = boolOf(r[kDuelKeys.index("loserConfirmed")]);
        d.Reporter = trimmedTextOf(r[kDuelKeys.index("reporter")]);
        out.push_back(std::move(d));
      });
  return out;
}

std::vector<SyncMakgoraInput> extractMakgoras(const luaTable* makgoras) {
  std::vector<SyncMakgoraInput> out;
  constexpr std::int64_t kMaxLevel = 60;  // a Mak'gora is fought below level 60
  // Held in a named variable, the list keeps its backing array alive for the whole forEachRecord
  // call.
  const std::initializer_list<std::size_t> names = {
      kMakgoraKeys.index("w"),          kMakgoraKeys.index("l"),
      kMakgoraKeys.index("winner"),     kMakgoraKeys.index("loser"),
      kMakgoraKeys.index("winnerName"), kMakgoraKeys.index("loserName")};
  forEachRecord(makgoras, kMakgoraKeys, names, [&](const auto& r) {
    SyncMakgoraInput m;
    m.Winner = firstNonEmptyOf({r[kMakgoraKeys.index("w")], r[kMakgoraKeys.index("winner")],
                                r[kMakgoraKeys.index("winnerName")]});
    m.Loser = firstNonEmptyOf({r[kMakgoraKeys.index("l")], r[kMakgoraKeys.index("loser")],
                               r[kMakgoraKeys.index("loserName")]});
    if (m.Winner.empty() || m.Loser.empty()) return;
    m.WinnerLevel = intOf(r[kMakgoraKeys.index("wLvl")]);
    m.LoserLevel = intOf(r[kMakgoraKeys.index("lLvl")]);
    // One fighter at 60 or above is enough to drop the fight. A level of 0, as for one not
    // recorded, passes.
    if (m.WinnerLevel >= kMaxLevel || m.LoserLevel >= kMaxLevel) return;
    m.Bracket = intOf(r[kMakgoraKeys.index("bracket")]);
    if (m.Bracket >= kMaxLevel) return;
    if (m.Bracket == 0) {
      // No upper limit is needed here, as levels of 60 and more have already returned above. That
      // check must stay ahead of this line.
      std::int64_t w = fighterBracket(r[kMakgoraKeys.index("wBr")], m.WinnerLevel, INT64_MAX);
      std::int64_t l = fighterBracket(r[kMakgoraKeys.index("lBr")], m.LoserLevel, INT64_MAX);
      // A level below 60 gives at most 59, so only a recorded "wBr" or "lBr" can be caught here.
      // It has to be tested before agreedBracket, which would turn 69 against 59 into a
      // harmless-looking 0 and keep the fight.
      if (w >= kMaxLevel || l >= kMaxLevel) return;
      m.Bracket = agreedBracket(w, l);
    }
    // A bracket of 0 means the fighters' brackets were unknown or differed; such a fight is kept
    // without one. Only a positive bracket has to be a valid one.
    if (m.Bracket >= 1 && !isValidBracket(m.Bracket)) return;

    m.T = intOf(r[kMakgoraKeys.index("t")]);
    // For the numbers from here on, 0 in the first spelling reads as missing and the second
    // spelling is asked.
    if (m.T == 0) m.T = intOf(r[kMakgoraKeys.index("ts")]);
    m.Dur = intOf(r[kMakgoraKeys.index("dur")]);
    if (m.Dur == 0) m.Dur = intOf(r[kMakgoraKeys.index("duration")]);
    m.WinnerRating = intOf(r[kMakgoraKeys.index("wRating")]);
    if (m.WinnerRating == 0) m.WinnerRating = intOf(r[kMakgoraKeys.index("winnerRating")]);
    m.LoserRating = intOf(r[kMakgoraKeys.index("lRating")]);
    if (m.LoserRating == 0) m.LoserRating = intOf(r[kMakgoraKeys.index("loserRating")]);

    m.Witnesses = extractWitnesses(tableOf(r[kMakgoraKeys.index("witnesses")]));
    std::int64_t count = intOf(r[kMakgoraKeys.index("witnessCount")]);
    if (count == 0) count = intOf(r[kMakgoraKeys.index("witness_count")]);
    // The count is never below the names listed: a recorded 2 with three names gives 3, a recorded
    // 5 with three names stays 5.
    m.WitnessCount = std::max(count, static_cast<std::int64_t>(m.Witnesses.size()));

    m.ContractID =
        firstNonEmptyOf({r[kMakgoraKeys.index("contractId")], r[kMakgoraKeys.index("contract_id")],
                         r[kMakgoraKeys.index("cid")]});
    m.SeasonID =
        firstNonEmptyOf({r[kMakgoraKeys.index("seasonId")], r[kMakgoraKeys.index("season_id")],
                         r[kMakgoraKeys.index("season")]});
    m.WinnerClass =
        upperFirst({r[kMakgoraKeys.index("wCls")], r[kMakgoraKeys.index("winnerClass")]});
    m.LoserClass = upperFirst({r[kMakgoraKeys.index("lCls")], r[kMakgoraKeys.index("loserClass")]});
    m.WinnerFaction =
        factionFirst({r[kMakgoraKeys.index("wFac")], r[kMakgoraKeys.index("winnerFaction")]});
    m.LoserFaction =
        factionFirst({r[kMakgoraKeys.index("lFac")], r[kMakgoraKeys.index("loserFaction")]});
    m.Method = methodOf(r[kMakgoraKeys.index("method")]);
    m.Zone = trimmedTextOf(r[kMakgoraKeys.index("zone")]);
    m.LoserSigned = boolOrNumFirst(
        {r[kMakgoraKeys.index("loserSigned")], r[kMakgoraKeys.index("loser_signed")]});
    m.Verified = boolOrNumFirst({r[kMakgoraKeys.index("verified")]});
    out.push_back(std::move(m));
  });
  return out;
}

}  // namespace grimtally
