/*
 * Pins down how Lua tables of match data become match records, counts, event lists and
 * battleground keys. The tests write a table as Lua text, load it through a fixture and compare
 * the parser's result with literal expectations, mostly in loops over case tables. Some look at a
 * whole partition, others at one owner's rows or one event list, so a failure points to the stage
 * that changed. The key tests also fill a record by hand, which needs no Lua. The JSON
 * expectations are exact strings, so field order and omitted fields are part of what is checked.
 */
#include "parser/matches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "lua_fixture.h"
#include "parser/saved_variables.h"

namespace grimtally {
namespace {

// Runs the whole extraction on one Lua table constructor with fixed leading arguments, so results
// differ only through the text. The fixture ends with this call, while the tests go on reading the
// returned partition.
ParsedPartition partitionOf(std::string_view text) {
  LuaFixture f = luaFixture(text);
  return extractPartition("G", "A", true, false, f.table());
}

// The rows of one owner's list as records, before they are encoded.
std::vector<SyncMatchInput> ownerRowsOf(std::string_view rows) {
  // The text here is the bare list of rows, without the records table or an owner key around it;
  // "Zed" is passed in place of that key.
  LuaFixture f = luaFixture(rows);
  std::vector<SyncMatchInput> out;
  readOwnerRows("Zed", f.table(), out);
  return out;
}

// A row needs both an accepted bracket and an accepted battleground. A missing bg defaults to WSG,
// while a missing bracket rejects the row. Numeric text and fractions are converted before the
// check, so '29' and 29.7 both land in bracket 29, but 20 is not moved to a neighbouring bracket.
TEST(TwinkFilter, FriendlyRowsKeptOrCountedAsSkipped) {
  struct Case {
    const char* row;
    bool kept;
    std::int64_t bracket;
    const char* bg;
  };
  const Case cases[] = {
      {"{bracket = 19}", true, 19, "WSG"},
      {"{bracket = 19, bg = 'ab'}", true, 19, "AB"},
      {"{bracket = 19, bg = '  gdc '}", true, 19, "GDC"},
      {"{bracket = 19, bg = ''}", true, 19, "WSG"},  // empty text takes the default
      {"{bracket = 19, bg = '   '}", false, 0, ""},  // blanks are not empty, and trim to nothing
      {"{bracket = 19, bg = 'AV'}", false, 0, ""},
      {"{bracket = 60}", false, 0, ""},
      {"{bracket = 20}", false, 0, ""},
      {"{bg = 'WSG'}", false, 0, ""},
      {"{bracket = '29'}", true, 29, "WSG"},
      {"{bracket = 29.7, bg = 'idd'}", true, 29, "IDD"},
      {"{bracket = 59, bg = 'kds'}", true, 59, "KDS"},
  };
  for (const auto& c : cases) {
    ParsedPartition p = partitionOf(std::string("{records = {Zed = {") + c.row + "}}}");
    // Tags the failures in the rest of this iteration with the row text, so the expectations below
    // need no message of their own.
    SCOPED_TRACE(c.row);
    if (c.kept) {
      // ASSERT rather than EXPECT, because indexing Matches[0] below needs an element. A failure
      // here leaves the whole test, so later cases do not run.
      ASSERT_EQ(p.Matches.size(), 1u);
      EXPECT_EQ(p.Matches[0].Bracket, c.bracket);
      EXPECT_EQ(p.Matches[0].BG, c.bg);
      EXPECT_EQ(p.SkippedNonTwink, 0);
      EXPECT_EQ(p.FriendlyMatches, 1);
      // The at() call throws when the bracket has no entry, which also fails the test; operator[]
      // would insert a zero instead.
      EXPECT_EQ(p.BracketCounts.at(c.bracket), 1);
    } else {
      EXPECT_TRUE(p.Matches.empty());
      EXPECT_EQ(p.SkippedNonTwink, 1);
      EXPECT_EQ(p.FriendlyMatches, 0);
      EXPECT_TRUE(p.BracketCounts.empty());
    }
  }
}

// The first row fails on its bracket and the second on its battleground. Enemy rows pass through
// the same filter, but the skipped counter covers friendly rows only.
TEST(TwinkFilter, RejectedEnemyRowsAreNotCounted) {
  ParsedPartition p = partitionOf("{foes = {Bob = {{bracket = 60}, {bracket = 19, bg = 'AV'}}}}");
  EXPECT_TRUE(p.Matches.empty());
  EXPECT_EQ(p.SkippedNonTwink, 0);
  EXPECT_EQ(p.EnemyMatchesCount, 0);
}

// The row's own owner wins after trimming, and the trimmed key is the fallback. PlayerCount counts
// distinct owners, not rows: Ann, Zed, Zed and bob give four matches but three players.
TEST(FriendlyRows, OwnerComesFromTheRowOrItsKey) {
  struct Case {
    const char* records;
    std::vector<std::string> owners;
    std::int64_t playerCount;
  };
  const Case cases[] = {
      {"{Zed = {{bracket = 19, owner = ' Ana '}}}", {"Ana"}, 1},
      {"{['  Zed '] = {{bracket = 19}}}", {"Zed"}, 1},
      {"{['  '] = {{bracket = 19, owner = '  '}}}", {}, 0},
      {"{Zed = {{bracket = 19, owner = 42}}}", {"42"}, 1},
      // Positional entries and numeric keys of records are not owners.
      {"{{{bracket = 19}}, [5] = {{bracket = 19}}}", {}, 0},
      // Values that are not tables are passed over, at both levels.
      {"{Zed = 5, Ana = {5, 'x', {bracket = 19}, true}}", {"Ana"}, 1},
      // Owner keys in byte order: upper case before lower case.
      {"{bob = {{bracket = 19}}, Zed = {{bracket = 19}, {bracket = 29}}, Ann = {{bracket = 19}}}",
       {"Ann", "Zed", "Zed", "bob"},
       3},
      // Two keys that trim to the same owner are one player.
      {"{Zed = {{bracket = 19}}, [' Zed'] = {{bracket = 19}}}", {"Zed", "Zed"}, 1},
  };
  for (const auto& c : cases) {
    ParsedPartition p = partitionOf(std::string("{records = ") + c.records + "}");
    std::vector<std::string> owners;
    for (const auto& m : p.Matches) owners.emplace_back(m.Owner);
    // Compares order as well as content. Lua gives no order for string keys when a table is
    // walked, so the parser has to sort them for this to hold.
    EXPECT_EQ(owners, c.owners) << c.records;
    EXPECT_EQ(p.PlayerCount, c.playerCount) << c.records;
    EXPECT_EQ(p.FriendlyMatches, static_cast<std::int64_t>(c.owners.size())) << c.records;
    // Rows dropped for want of an owner are not counted as skipped, even though they yield no
    // match.
    EXPECT_EQ(p.SkippedNonTwink, 0) << c.records;
  }
}

TEST(FriendlyRows, EveryFieldOfARow) {
  ParsedPartition p = partitionOf(R"({records = {Zed = {{
    owner = "Ana", class = " ROGUE ", faction = "A", guildName = "X", bracket = 19, bg = "wsg",
    t = 1700000000.9, start = 1699999000, dur = 600, won = true, kb = 3, hk = 10, deaths = 1,
    dmg = 12000, heal = 500, caps = 1, rets = 2, assaults = 0, defends = 4, dtaken = 800, mk = 2,
    ks = 3, fcap = 1, bgd = 5, dsp = 6, pl = 0, pn = 7, med = 5, mid = "m-1", party = "p1",
    selfAuth = true, reporter = "Rep",
    ev = {{k = "pick", t = 12, w = "Ana", f = "alliance", d = "flag"}},
  }}}})");
  ASSERT_EQ(p.Matches.size(), 1u);
  // Friendly rows carry no faction or guild of their own.
  EXPECT_EQ(p.Matches.encoded(0),
            R"({"owner":"Ana","class":"ROGUE","isEnemy":false,"bracket":19,"bg":"WSG",)"
            R"("t":1700000000,"start":1699999000,"dur":600,"won":true,"kb":3,"hk":10,"deaths":1,)"
            R"("dmg":12000,"heal":500,"caps":1,"rets":2,"assaults":0,"defends":4,"dtaken":800,)"
            R"("mk":2,"ks":3,"fcap":1,"bgd":5,"dsp":6,"pl":0,"pn":7,"med":"5","mid":"m-1",)"
            R"("party":"p1","selfAuth":true,"reporter":"Rep",)"
            R"("events":[{"sec":12,"kind":"PICK","who":"Ana","faction":"A","detail":"flag"}]})");
}

// Won is set only by a Lua boolean, so 1 and 'true' leave it empty, and selfAuth likewise stays
// false for them. Numeric text is accepted for pl, and 0 stays distinct from absent. The value
// -1.5 becomes -2, so cutting toward zero would fail here.
TEST(FriendlyRows, OptionalValuesNeedTheirOwnKind) {
  struct Case {
    const char* extra;
    std::optional<bool> won;
    bool selfAuth;
    std::optional<std::int64_t> pl;
  };
  const Case cases[] = {
      {"", std::nullopt, false, std::nullopt},
      {"won = false, pl = 0", false, false, 0},
      {"won = 1, selfAuth = 1, pl = -1.5", std::nullopt, false, -2},
      {"won = 'true', selfAuth = 'true', pl = '12'", std::nullopt, false, 12},
      {"won = nil, selfAuth = true, pl = 'x'", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty extra leaves a comma before the closing brace, which Lua allows in a table
    // constructor.
    auto rows = ownerRowsOf(std::string("{{bracket = 19, ") + c.extra + "}}");
    ASSERT_EQ(rows.size(), 1u) << c.extra;
    EXPECT_EQ(rows[0].Won, c.won) << c.extra;
    EXPECT_EQ(rows[0].SelfAuth, c.selfAuth) << c.extra;
    EXPECT_EQ(rows[0].PL, c.pl) << c.extra;
  }
}

// The fallback to events depends on the type of ev, not on its content: the number 5 is passed
// over, but a table is final.
TEST(FriendlyRows, EventTableIsEvBeforeEvents) {
  struct Case {
    const char* tables;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"ev = {{k = 'CAP'}}, events = {{k = 'DROP'}}", {"CAP"}},
      {"ev = 5, events = {{k = 'DROP'}}", {"DROP"}},
      {"events = {{k = 'DROP'}, {k = 'flag'}}", {"DROP"}},
      {"ev = {{k = 'flag'}}, events = {{k = 'DROP'}}",
       {}},  // ev is the table even when it yields nothing
  };
  for (const auto& c : cases) {
    auto rows = ownerRowsOf(std::string("{{bracket = 19, ") + c.tables + "}}");
    ASSERT_EQ(rows.size(), 1u) << c.tables;
    std::vector<std::string> kinds;
    for (const auto& e : rows[0].Events) kinds.emplace_back(e.Kind);
    EXPECT_EQ(kinds, c.kinds) << c.tables;
  }
}

// Enemy rows carry a faction, reduced to H, A or empty, and leave out dtaken, mk, party, selfAuth,
// reporter and the events even when the row has them. Absent stats encode as 0, while pl and pn
// encode as null. A row's name replaces its key, which is why the one-letter key X survives as
// Kal.
TEST(EnemyRows, NameFactionAndWhatEnemyRowsLeaveOut) {
  ParsedPartition p = partitionOf(R"({foes = {
    Bob = {{bracket = 19, faction = " horde ", dtaken = 5, mk = 1, party = "p", selfAuth = true,
            reporter = "R", ev = {{k = "CAP"}}, class = "MAGE", won = false, mid = "m"}},
    X = {{bracket = 29, name = " Kal ", bg = "ab"}},
    B = {{bracket = 19}},
    ["Z\195\169"] = {{bracket = 39, faction = "Alliance"}},
  }})");
  // "B" is one character and dropped; "Zé" is two code points in three bytes and kept.
  ASSERT_EQ(p.Matches.size(), 3u);
  EXPECT_EQ(
      p.Matches.encoded(0),
      R"({"owner":"Bob","class":"MAGE","faction":"H","isEnemy":true,"bracket":19,"bg":"WSG",)"
      R"("t":0,"start":0,"dur":0,"won":false,"kb":0,"hk":0,"deaths":0,"dmg":0,"heal":0,)"
      R"("caps":0,"rets":0,"assaults":0,"defends":0,"pl":null,"pn":null,"med":"","mid":"m"})");
  EXPECT_EQ(p.Matches[1].Owner, "Kal");
  EXPECT_EQ(p.Matches[1].BG, "AB");
  EXPECT_EQ(p.Matches[1].Faction, "");
  EXPECT_EQ(p.Matches[2].Owner, "Z\xc3\xa9");
  EXPECT_EQ(p.Matches[2].Faction, "A");
  EXPECT_EQ(p.EnemyMatchesCount, 3);
  EXPECT_EQ(p.EnemyPlayerCount, 3);
  EXPECT_EQ(p.PlayerCount, 0);
  EXPECT_EQ(p.FriendlyMatches, 0);
  EXPECT_EQ(p.SkippedNonTwink, 0);
  // Bracket 19 counts Bob alone, since the dropped row of B adds nothing. The extra parentheses
  // keep the commas of the map type from splitting the macro's arguments.
  EXPECT_EQ(p.BracketCounts, (std::map<std::int64_t, std::int64_t>{{19, 1}, {29, 1}, {39, 1}}));
}

// The foes table is written first on purpose, so the expected order cannot come from the text.
// Bracket 19 gets one row each from Ana, Zed and Kal; Ana's bracket 60 row is only counted as
// skipped.
TEST(MatchRows, FriendlyRowsComeBeforeEnemyRowsAndBracketsCountBoth) {
  ParsedPartition p = partitionOf(R"({
    foes = {Kal = {{bracket = 19}, {bracket = 29}}},
    records = {Zed = {{bracket = 19}}, Ana = {{bracket = 19}, {bracket = 60}}},
  })");
  std::vector<std::string> order;
  for (const auto& m : p.Matches) order.push_back(std::string(m.Owner) + (m.IsEnemy ? "!" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"Ana", "Zed", "Kal!", "Kal!"}));
  EXPECT_EQ(p.BracketCounts, (std::map<std::int64_t, std::int64_t>{{19, 3}, {29, 1}}));
  EXPECT_EQ(p.SkippedNonTwink, 1);
  EXPECT_EQ(p.EnemyPlayerCount, 1);
  EXPECT_EQ(p.EnemyMatchesCount, 2);
}

// Short names are tried before long ones: k before kind, t before sec, w before who. A blank text
// or a table falls through to the long name, but any other text settles the choice. Negative times
// become 0, and empty who, faction and detail are left out of the JSON.
TEST(MatchEvents, FieldsAndFilters) {
  struct Case {
    const char* event;
    std::string json;  // "" when the event is not accepted
  };
  // In the dotless i case the doubled backslashes leave the escapes for Lua to decode into bytes.
  // The last case cuts 40 digits to the first 28.
  const Case cases[] = {
      {"{k = 'pick'}", R"({"sec":0,"kind":"PICK"})"},
      {"{kind = ' cap ', t = -5}", R"({"sec":0,"kind":"CAP"})"},
      {"{k = 'RET', t = 0, sec = 12}", R"({"sec":0,"kind":"RET"})"},  // a present t wins
      {"{k = 'RET', sec = 12.9}", R"({"sec":12,"kind":"RET"})"},
      {"{k = '  ', kind = 'drop', t = '7'}", R"({"sec":7,"kind":"DROP"})"},
      {"{k = 'flag'}", ""},
      {"{k = 'p\\196\\177ck'}", R"({"sec":0,"kind":"PICK"})"},  // dotless i upper-cases to I
      {"{k = 'assaults'}", ""},
      {"{k = 5, kind = 'CAP'}", ""},  // a number is a non-blank text, and no kind
      {"{k = {}, kind = 'CAP'}", R"({"sec":0,"kind":"CAP"})"},
      {"{t = 3}", ""},
      {"{k = 'CLAIM', w = ' ', who = 'Ana', f = 'x', faction = 'horde'}",
       R"({"sec":0,"kind":"CLAIM","who":"Ana"})"},  // f is the first non-empty, and not a faction
      {"{k = 'SPREE', f = 'Horde', d = ' ', detail = ' five '}",
       R"({"sec":0,"kind":"SPREE","faction":"H","detail":"five"})"},
      {"{k = 'ASSAULT', d = '0123456789012345678901234567890123456789'}",
       R"({"sec":0,"kind":"ASSAULT","detail":"0123456789012345678901234567"})"},
  };
  for (const auto& c : cases) {
    LuaFixture f = luaFixture(std::string("{") + c.event + "}");
    auto events = extractMatchEvents(f.table());
    if (c.json.empty()) {
      EXPECT_TRUE(events.empty()) << c.event;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.event;
      EXPECT_EQ(encodeJSON(events[0]), c.json) << c.event;
    }
  }
}

// Feeds the parser's own set of kinds back in lower case with blanks around them, and expects the
// same names in the same order. The literal 8 makes a change to the set itself fail, which the
// round trip alone would not notice.
TEST(MatchEvents, EveryKnownKindInAnySpelling) {
  std::string text = "{";
  for (const std::string& k : validEventKinds()) text += "{k = ' " + toLower(k) + " '},";
  LuaFixture f = luaFixture(text + "}");
  std::vector<std::string> got;
  for (const auto& e : extractMatchEvents(f.table())) got.emplace_back(e.Kind);
  EXPECT_EQ(got, std::vector<std::string>(validEventKinds().begin(), validEventKinds().end()));
  EXPECT_EQ(validEventKinds().size(), 8u);
}

// The limit is 28 code points, not bytes. Thirty two-byte letters are 60 bytes and are cut to 28
// letters, or 56 bytes; a cut at 28 bytes would split the é that follows 27 ASCII letters.
TEST(MatchEvents, DetailIsCutByCodePoints) {
  std::string e30;
  for (int i = 0; i < 30; ++i) e30 += "\xc3\xa9";  // é
  const std::string a27(27, 'a');
  struct Case {
    const char* name;
    std::string detail, want;
  };
  const Case cases[] = {
      {"two-byte letters", e30, e30.substr(0, 56)},
      {"ASCII then a letter at the cut", a27 + "\xc3\xa9xyz", a27 + "\xc3\xa9"},
      {"28 letters in more than 28 bytes stay whole", a27 + "\xc3\xa9", a27 + "\xc3\xa9"},
      {"ASCII exactly 28", a27 + "b", a27 + "b"},
      {"ASCII 29", a27 + "bc", a27 + "b"},
  };
  for (const auto& c : cases) {
    LuaFixture f = luaFixture("{{k = 'CAP', d = '" + c.detail + "'}}");
    auto events = extractMatchEvents(f.table());
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].Detail, c.want) << c.name;
  }
}

TEST(MatchEvents, AtMostThirtyAcceptedAndRejectedOnesTakeNoPlace) {
  std::string text = "{'not a table', {k = 'flag'},";
  // Offers 31 valid events, one more than the limit, numbered through t so the survivors can be
  // identified.
  for (int i = 1; i <= 31; ++i) text += "{k = 'PICK', t = " + std::to_string(i) + "},";
  text += "}";
  LuaFixture f = luaFixture(text);
  auto events = extractMatchEvents(f.table());
  ASSERT_EQ(events.size(), 30u);
  EXPECT_EQ(events.front().Sec, 1);
  // If the two rejected entries at the front took up places, the last time would be 28 instead of
  // 30.
  EXPECT_EQ(events.back().Sec, 30);

  // A null table is valid input and gives an empty list.
  EXPECT_TRUE(extractMatchEvents(nullptr).empty());
}

// The key joins bracket, trimmed upper-case battleground, identity and a time window. With an
// identifier the window is t / 300, so 600 gives 2; without one the identity is the trimmed
// lower-case owner and the window is t / 180, so 600 gives 3.
TEST(UniqueBGKey, MatchIdentifierOrOwnerWindows) {
  struct Case {
    std::int64_t bracket;
    const char* bg;
    const char* mid;
    const char* owner;
    std::int64_t t;
    const char* key;
  };
  // The split literals stop the D after \x89 and the d after \xa9 from being read as further hex
  // digits. For -200 the quotient by 180 is about -1.1, giving -1 where floor would give -2.
  const Case cases[] = {
      {19, "WSG", "m1", "Zed", 600, "19:WSG:m1:2"},
      {19, "WSG", "", "Zed", 600, "19:WSG:zed:3"},
      {19, " wsg ", "",
       " Z\xc3\x89"
       "D ",
       600,
       "19:WSG:z\xc3\xa9"
       "d:3"},
      {29, "AB", " M1 ", "Zed", 299, "29:AB: M1 :0"},  // the identifier exactly as stored
      {19, "WSG", "", "Zed", -200, "19:WSG:zed:-1"},   // truncation toward zero, not floor
      {19, "WSG", "m1", "Zed", -299, "19:WSG:m1:0"},
  };
  for (const auto& c : cases) {
    SyncMatchInput m;
    m.Bracket = c.bracket;
    m.BG = c.bg;
    m.Mid = c.mid;
    m.Owner = c.owner;
    m.T = c.t;
    EXPECT_EQ(uniqueBGKey(m), c.key);
  }
}

// Identical keys collapse into one battleground. Times 600 and 899 both divide by 300 to 2, while
// 900 gives 3. Without an identifier, 540 and 719 both divide by 180 to 3, but different owners
// never share a key, even at nearly equal times.
TEST(UniqueBGKey, CountsOneBattlegroundOnce) {
  struct Case {
    const char* rows;
    std::int64_t unique;
  };
  const Case cases[] = {
      {"Ana = {{bracket = 19, mid = 'm', t = 600}}, Bob = {{bracket = 19, mid = 'm', t = 899}}", 1},
      {"Ana = {{bracket = 19, t = 600}}, Bob = {{bracket = 19, t = 601}}", 2},
      {"Ana = {{bracket = 19, mid = 'm', t = 600}}, Bob = {{bracket = 19, mid = 'm', t = 900}}", 2},
      {"Ana = {{bracket = 19, t = 540}, {bracket = 19, t = 719}}", 1},
      {"Ana = {{bracket = 19, mid = 'm'}}, Bob = {{bracket = 29, mid = 'm'}}", 2},
  };
  for (const auto& c : cases) {
    ParsedPartition p = partitionOf(std::string("{records = {") + c.rows + "}}");
    EXPECT_EQ(p.UniqueBGCount, c.unique) << c.rows;
  }
  // Enemy rows add their battlegrounds too.
  ParsedPartition p = partitionOf(
      "{records = {Ana = {{bracket = 19, mid = 'm', t = 600}}}, foes = {Kal = {{bracket = 19, mid "
      "= 'm', t = 650},"
      " {bracket = 19, mid = 'n', t = 650}}}}");
  // Ana's row and Kal's first row share the key 19:WSG:m:2, as 600 and 650 both fall in window 2.
  // Kal's row with identifier n adds the second key.
  EXPECT_EQ(p.UniqueBGCount, 2);
}

}  // namespace
}  // namespace grimtally
