/*
 * Pins down how duel and Mak'gora records are read out of Lua tables. The extraction cases are Lua
 * source text: the fixture parses it, extractDuels, extractMakgoras or extractWitnesses reads the
 * table, and the fields or their JSON are compared with hand-written values. Where a case gives
 * only some fields, the test wraps them in a record that already has both fighters, so the rule
 * under test alone decides the outcome. The two kinds of record look much alike but differ on
 * brackets, flags, witness counts and fallback keys, so a change made for one must be checked
 * against the cases of the other.
 */
#include "parser/duels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua_fixture.h"

namespace grimtally {
namespace {

// The fixture and its parsed tree are destroyed when this returns, so nothing in the returned
// records may point into them.
std::vector<SyncDuelInput> duelsOf(std::string_view text) {
  LuaFixture f = luaFixture(text);
  return extractDuels(f.table());
}

std::vector<SyncMakgoraInput> makgorasOf(std::string_view text) {
  LuaFixture f = luaFixture(text);
  return extractMakgoras(f.table());
}

TEST(NormalizeDuelMethod, Spellings) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Blank text means ko, a lone k or f stands for its full word, and other words are kept in
  // trimmed lower case: Fled stays fled and does not become flee. The last case needs lower-casing
  // beyond ASCII; its literals are split because the letter after the escape would otherwise be
  // read as one more hex digit.
  const Case cases[] = {{"", "ko"},
                        {"  ", "ko"},
                        {"k", "ko"},
                        {"KO", "ko"},
                        {" Ko ", "ko"},
                        {"F", "flee"},
                        {"flee", "flee"},
                        {"FLEE", "flee"},
                        {"Fled", "fled"},
                        {" Timeout ", "timeout"},
                        {"\xc3\x89"
                         "CHEC",
                         "\xc3\xa9"
                         "chec"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeDuelMethod(c.in), c.want) << c.in;
}

TEST(ExtractWitnesses, ListsSetsAndMixes) {
  struct Case {
    const char* table;
    std::vector<std::string> want;
  };
  // In a list, names are trimmed, and a repeat in another case, an empty string or a value that is
  // not a string is dropped. In a set the value decides: false and 0 leave the name out, while 2,
  // -1, 'no' and even an empty table keep it. The spelling met first wins, so ZED adds nothing
  // after Zed.
  const Case cases[] = {
      {"{'Ana', ' Bob ', 'ana', '', 5, true}", {"Ana", "Bob"}},
      {"{Ana = true, Bob = false, Cid = 0, Dan = 2, Eve = 'no', Fay = {}, Gus = -1}",
       {"Ana", "Dan", "Eve", "Fay", "Gus"}},
      // Positions first, then numeric keys in order, then names in byte order.
      {"{'Zed', [5] = 'Yan', [3] = 'Xia', bob = true, Ann = true, ZED = true}",
       {"Zed", "Xia", "Yan", "Ann", "bob"}},
      {"{'\xc3\x89lise', ['\xc3\xa9lise'] = true}", {"\xc3\x89lise"}},  // case folded beyond ASCII
      {"{}", {}},
  };
  for (const auto& c : cases) {
    LuaFixture f = luaFixture(c.table);
    EXPECT_EQ(extractWitnesses(f.table()), c.want) << c.table;
  }
  EXPECT_TRUE(extractWitnesses(nullptr).empty());
}

TEST(Duels, RecordFields) {
  // did takes precedence over id and fills both JSON keys. Levels 19 and 18 give bracket 19, dur
  // loses its fraction, and the two listed names give the witness count. loserConfirmed = 1 is not
  // a Lua boolean, so that flag stays unset.
  auto ds = duelsOf(R"({{
    did = "d1", id = "i1", w = " Ana ", l = "Bob", wCls = "mage", lCls = " priest ", wLvl = 19,
    lLvl = 18, wFac = "alliance", lFac = "Horde", method = "F", zone = " Elwynn ", t = 1700000000,
    dur = 30.9, confirmed = true, loserConfirmed = 1, witnesses = {"Cid", "Dan"}, reporter = " Ana ",
  }})");
  ASSERT_EQ(ds.size(), 1u);
  // The whole text is compared, so key order matters, and a field that should be left out, here
  // loserConfirmed, fails the test if it appears.
  EXPECT_EQ(
      encodeJSON(ds[0]),
      R"({"id":"d1","did":"d1","w":"Ana","l":"Bob","wCls":"MAGE","lCls":"PRIEST","wLvl":19,)"
      R"("lLvl":18,"wFac":"A","lFac":"H","method":"flee","bracket":19,"zone":"Elwynn",)"
      R"("t":1700000000,"dur":30,"confirmed":true,"witnessCount":2,"witnesses":["Cid","Dan"],)"
      R"("reporter":"Ana"})");
}

TEST(Duels, AlternativeKeysAndDroppedRecords) {
  struct Case {
    const char* record;
    bool kept;
    const char* winner;
    const char* loser;
    const char* id;
  };
  // A blank value counts as absent: w = ' ' falls back to winner, and did = ' ' falls back to id.
  // A record needs both fighters, so a missing or blank loser drops it.
  const Case cases[] = {
      {"{winner = 'Ana', loser = 'Bob'}", true, "Ana", "Bob", ""},
      {"{w = ' ', winner = 'Ana', l = 'Bob', id = 'i1'}", true, "Ana", "Bob", "i1"},
      {"{w = 'Ana', winnerClass = 'x'}", false, "", "", ""},
      {"{w = 'Ana', l = '   '}", false, "", "", ""},
      {"{w = 'Ana', l = 'Bob', did = ' ', id = 'i2'}", true, "Ana", "Bob", "i2"},
  };
  for (const auto& c : cases) {
    auto ds = duelsOf(std::string("{") + c.record + "}");
    if (!c.kept) {
      EXPECT_TRUE(ds.empty()) << c.record;
      continue;
    }
    // An assert, not an expect: the lines below index the first record, which must exist.
    ASSERT_EQ(ds.size(), 1u) << c.record;
    EXPECT_EQ(ds[0].Winner, c.winner) << c.record;
    EXPECT_EQ(ds[0].Loser, c.loser) << c.record;
    EXPECT_EQ(ds[0].ID, c.id) << c.record;
    // Whichever key supplied it, the id ends up in both fields.
    EXPECT_EQ(ds[0].Did, c.id) << c.record;
    EXPECT_EQ(ds[0].Method, "ko") << c.record;
  }
}

TEST(Duels, BracketIsRecordedOrInferredFromBothFighters) {
  struct Case {
    const char* fields;
    std::int64_t bracket;
  };
  // A recorded bracket stands even when it is an odd one such as 25. Otherwise both fighters must
  // point to the same bracket: levels 59 and 51 give 59, levels 19 and 25 give 0. A fighter's own
  // wBr or lBr goes before the level, so wBr = 29 with lBr = 39 gives 0 although both levels are
  // 29.
  const Case cases[] = {
      {"wLvl = 19, lLvl = 15", 19},
      {"wLvl = 19, lLvl = 25", 0},
      {"wLvl = 60, lLvl = 60", 0},  // kept: a plain duel is not held to the twink brackets
      {"wLvl = 9, lLvl = 9", 0},
      {"wLvl = 65, lBr = 69", 0},  // a level of 60 or more gives no bracket of its own
      {"lLvl = 65, wBr = 69", 0},
      {"wLvl = 59, lLvl = 51", 59},
      {"bracket = 25", 25},
      {"bracket = 25, wLvl = 19, lLvl = 19", 25},
      {"wBr = 29, lLvl = 24", 29},
      {"wBr = 29, lBr = 39, wLvl = 29, lLvl = 29", 0},
      {"wBr = -1, lBr = -1", 0},
  };
  for (const auto& c : cases) {
    auto ds = duelsOf(std::string("{{w = 'Ana', l = 'Bob', ") + c.fields + "}}");
    ASSERT_EQ(ds.size(), 1u) << c.fields;
    EXPECT_EQ(ds[0].Bracket, c.bracket) << c.fields;
  }
}

TEST(Duels, WitnessCountIsRecordedOrCounted) {
  struct Case {
    const char* fields;
    std::int64_t count;
  };
  // A positive recorded count wins even against a longer list, so 1 stands beside three names. A
  // count of 0 is taken as absent and the distinct names are counted: A, B and a make 2.
  const Case cases[] = {
      {"witnessCount = 1, witnesses = {'A', 'B', 'C'}", 1},
      {"witnesses = {'A', 'B', 'a'}", 2},
      {"witnessCount = 0, witnesses = {X = true}", 1},
      {"witness_count = 4", 0},  // only Mak'goras read witness_count
  };
  for (const auto& c : cases) {
    auto ds = duelsOf(std::string("{{w = 'Ana', l = 'Bob', ") + c.fields + "}}");
    ASSERT_EQ(ds.size(), 1u) << c.fields;
    EXPECT_EQ(ds[0].WitnessCount, c.count) << c.fields;
  }
}

TEST(Duels, ListsAndGroupsOfRecords) {
  // G is written after the dated groups but is a positional entry, so it comes first; then
  // 2024-01-31 sorts before 2024-02-01. The strings and numbers among the records are passed over
  // without ending the read. The record named deep lies one table further down than the records of
  // a group.
  auto ds = duelsOf(R"({
    ["2024-02-01"] = {{w = "C", l = "D"}, "junk", {w = "E", l = "F"}},
    ["2024-01-31"] = {{w = "A", l = "B"}},
    {w = "G", l = "H"},
    {{{w = "deep", l = "er"}}},
    5,
  })");
  std::vector<std::string> winners;
  for (const auto& d : ds) winners.push_back(d.Winner);
  // Positions come first, then keys in order; groups are not searched deeper than one level.
  EXPECT_EQ(winners, (std::vector<std::string>{"G", "A", "C", "E"}));
}

TEST(Duels, FlagsAreLuaBooleansOnly) {
  // 1 and 'true' leave a duel's flags false. Mak'goras are more lenient: there verified = 1 counts
  // as true.
  auto ds = duelsOf(
      "{{w = 'A', l = 'B', confirmed = 1, loserConfirmed = 'true'},"
      " {w = 'A', l = 'B', confirmed = true, loserConfirmed = true}}");
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_FALSE(ds[0].Confirmed);
  EXPECT_FALSE(ds[0].LoserConfirmed);
  EXPECT_TRUE(ds[1].Confirmed);
  EXPECT_TRUE(ds[1].LoserConfirmed);
}

TEST(Makgoras, RecordFields) {
  // Short and long keys are mixed on purpose. t = 0 counts as absent, so ts supplies the time, and
  // witness_count = 4 wins over both witnessCount = 0 and the single name listed.
  auto ms = makgorasOf(R"({{
    contract_id = "c1", season = "s3", ts = 1700000000, t = 0, bracket = 29, winnerName = "Ana",
    loserName = "Bob", winnerClass = "mage", lCls = "PRIEST", winnerFaction = "A", lFac = "horde",
    wLvl = 29, lLvl = 28, winnerRating = 1510, lRating = 1490, method = "KO", duration = 40,
    zone = " Duskwood ", loserSigned = "yes", loser_signed = 1, witnesses = {"Cid"},
    witnessCount = 0, witness_count = 4, verified = 1,
  }})");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(encodeJSON(ms[0]),
            R"({"contractId":"c1","seasonId":"s3","t":1700000000,"bracket":29,"w":"Ana","l":"Bob",)"
            R"("wCls":"MAGE","lCls":"PRIEST","wFac":"A","lFac":"H","wLvl":29,"lLvl":28,)"
            R"("wRating":1510,"lRating":1490,"method":"ko","dur":40,"zone":"Duskwood",)"
            R"("loserSigned":true,"witnesses":["Cid"],"witnessCount":4,"verified":true})");
}

TEST(Makgoras, LevelAndBracketRules) {
  struct Case {
    const char* fields;
    bool kept;
    std::int64_t bracket;
  };
  // Unlike a duel, a Mak'gora is dropped when a level is 60 or more, or when its bracket is known
  // but not an accepted one: 25 is refused whether recorded or agreed on by wBr and lBr. An
  // unknown bracket does not drop the record, so levels 5 and 5, or fighters in 29 and 39, are
  // kept with 0.
  const Case cases[] = {
      {"wLvl = 60", false, 0},
      {"lLvl = 61", false, 0},
      {"wLvl = 59, lLvl = 59", true, 59},
      {"bracket = 60", false, 0},
      {"bracket = 25", false, 0},
      {"bracket = 39", true, 39},
      {"bracket = 0, wBr = 29, lBr = 39", true, 0},
      {"wBr = 60, lBr = 19", false, 0},
      {"wBr = 29, lLvl = 24", true, 29},
      {"wLvl = 5, lLvl = 5", true, 0},
      {"wLvl = 19, lLvl = 19", true, 19},
      {"bracket = -3", true, -3},  // below 1 is unknown and passes unchecked
      {"wBr = 25, lBr = 25", false, 0},
  };
  for (const auto& c : cases) {
    auto ms = makgorasOf(std::string("{{w = 'Ana', l = 'Bob', ") + c.fields + "}}");
    if (!c.kept) {
      EXPECT_TRUE(ms.empty()) << c.fields;
      continue;
    }
    ASSERT_EQ(ms.size(), 1u) << c.fields;
    EXPECT_EQ(ms[0].Bracket, c.bracket) << c.fields;
  }
}

TEST(Makgoras, FallbackKeys) {
  struct Case {
    const char* fields;
    std::int64_t t, dur, wRating, witnessCount;
    bool loserSigned, verified;
  };
  // Zero lets the next key supply the value: t = 0 gives way to ts, wRating = 0 to winnerRating.
  // The witness count is the larger of the recorded and the counted one, so 1 with three names
  // gives 3 and 4 with two names gives 4. loserSigned = '0' settles the flag as false even though
  // loser_signed is true.
  const Case cases[] = {
      {"ts = 7", 7, 0, 0, 0, false, false},
      {"t = 0, ts = 7, dur = 5, duration = 9", 7, 5, 0, 0, false, false},
      {"t = 3, ts = 7, wRating = 0, winnerRating = 1400", 3, 0, 1400, 0, false, false},
      {"witnessCount = 1, witnesses = {'A', 'B', 'C'}", 0, 0, 0, 3, false, false},
      {"witness_count = 4, witnesses = {'A', 'B'}", 0, 0, 0, 4, false, false},
      {"loserSigned = 'yes', loser_signed = 1, verified = 1", 0, 0, 0, 0, true, true},
      {"loserSigned = '0', loser_signed = true, verified = 'false'", 0, 0, 0, 0, false, false},
      {"loser_signed = ' TRUE ', verified = 0.5", 0, 0, 0, 0, true, true},
  };
  for (const auto& c : cases) {
    auto ms = makgorasOf(std::string("{{w = 'Ana', l = 'Bob', ") + c.fields + "}}");
    ASSERT_EQ(ms.size(), 1u) << c.fields;
    EXPECT_EQ(ms[0].T, c.t) << c.fields;
    EXPECT_EQ(ms[0].Dur, c.dur) << c.fields;
    EXPECT_EQ(ms[0].WinnerRating, c.wRating) << c.fields;
    EXPECT_EQ(ms[0].WitnessCount, c.witnessCount) << c.fields;
    EXPECT_EQ(ms[0].LoserSigned, c.loserSigned) << c.fields;
    EXPECT_EQ(ms[0].Verified, c.verified) << c.fields;
  }
}

TEST(Makgoras, RecordTestIncludesTheLongNames) {
  // An entry naming its fighters only as winnerName/loserName is a record, not a group.
  auto ms = makgorasOf("{{winnerName = 'Ana', loserName = 'Bob', {w = 'X', l = 'Y'}}}");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Winner, "Ana");
  // For duels the same entry is a group.
  auto ds = duelsOf("{{winnerName = 'Ana', loserName = 'Bob', {w = 'X', l = 'Y'}}}");
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Winner, "X");
}

}  // namespace
}  // namespace grimtally
