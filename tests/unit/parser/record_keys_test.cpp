// How record tables are read by their keys: the key lookup, texts taken from values of
// any kind, and the join of the profile sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua_fixture.h"
#include "parser/matches.h"
#include "parser/profiles.h"
#include "parser/saved_variables.h"
#include "records/records.h"

namespace grimtally {
namespace {

// The tests below index results by position in this list: 0 is "bg", 5 is "dur" and 6 is "med".
// Inserting a key shifts those numbers.
constexpr KeyList<8> kKeys{{"bg", "bgd", "d", "dmg", "dsp", "dur", "med", "mid"}};

TEST(LookupKeys, FindsEachKeyAmongThoseSharingItsFirstByte) {
  struct Case {
    const char* table;
    std::vector<std::string> found;  // key=text of each key found, in list order
  };
  const Case cases[] = {
      {"{dsp = 1, dmg = 2, dur = 3, d = 4}", {"d=4", "dmg=2", "dsp=1", "dur=3"}},
      {"{mid = 'x', med = 'y'}", {"med=y", "mid=x"}},
      {"{bgd = 1, bg = 2}", {"bg=2", "bgd=1"}},
      // Near misses: a prefix, a longer key, other case, same length and first byte.
      {"{dm = 1, dmgx = 2, DMG = 3, dxx = 4, b = 5, m = 6, ['mi'] = 7}", {}},
      {"{[''] = 1, ['\\195\\169'] = 2, z = 3, a = 4}", {}},
      // Positional and numeric keys are not looked at.
      {"{'bg', [1.5] = 'd', [7] = 'med', dur = 9}", {"dur=9"}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    LuaFixture f = luaFixture(c.table);
    auto values = lookupKeys(f.table(), kKeys);
    std::vector<std::string> found;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      // A null slot means the key is absent. Walking the slots in list order makes the outcome
      // independent of the table's own order, so dsp, dmg, dur, d comes out as d, dmg, dsp, dur.
      if (values[i]) found.push_back(std::string(kKeys[i]) + "=" + textOf(values[i]));
    }
    EXPECT_EQ(found, c.found) << c.table;
  }
  // A null table is accepted and leaves a null slot for each key.
  auto none = lookupKeys(nullptr, kKeys);
  for (const LuaValue* v : none) EXPECT_EQ(v, nullptr);
}

TEST(LookupKeys, AKeyWithoutAValueKindIsStillPresent) {
  LuaFixture f = luaFixture("{med = {}, dur = false}");
  auto values = lookupKeys(f.table(), kKeys);
  // An empty table or false still yields a pointer, so a non-null slot says that the key exists
  // and nothing about its kind.
  ASSERT_NE(values[6], nullptr);
  EXPECT_EQ(values[6]->kind, LuaKind::Table);
  ASSERT_NE(values[5], nullptr);
  EXPECT_EQ(values[5]->kind, LuaKind::Boolean);
  EXPECT_EQ(values[0], nullptr);
}

TEST(ValueTexts, NumbersAndBooleansReadAsTheirText) {
  LuaFixture f = luaFixture("{n = 12.5, i = -3, b = true, s = ' x ', blank = '  ', t = {}}");
  // The pointer leads into the fixture's table and is good while f lives. The cast on the last
  // return gives both returns one type, which the lambda's deduced return type needs.
  auto v = [&](std::string_view key) {
    for (const LuaMapEntry& e : f.table()->Map) {
      if (e.key() == key) return &e.value;
    }
    return static_cast<const LuaValue*>(nullptr);
  };
  // A view may point into this buffer, so each result is compared before the next call uses the
  // buffer again.
  std::string scratch;
  EXPECT_EQ(textViewOf(v("n"), scratch), "12.5");
  EXPECT_EQ(textViewOf(v("i"), scratch), "-3");
  EXPECT_EQ(textViewOf(v("b"), scratch), "true");
  EXPECT_EQ(textViewOf(v("s"), scratch), " x ");
  EXPECT_EQ(textViewOf(v("t"), scratch), "");
  EXPECT_EQ(textViewOf(nullptr, scratch), "");
  EXPECT_EQ(trimmedViewOf(v("s"), scratch), "x");
  // Two spaces count as empty here, and tables and null are passed over, so the number in fourth
  // place is the first one with text.
  EXPECT_EQ(firstNonEmptyView({v("blank"), v("t"), nullptr, v("n")}, scratch), "12.5");
  EXPECT_EQ(firstNonEmptyView({v("blank"), v("t")}, scratch), "");
  EXPECT_EQ(firstNonEmptyOf({v("blank"), v("b")}), "true");
  EXPECT_EQ(trimmedTextOf(v("s")), "x");
}

TEST(ValueTexts, IntegersFloorEveryNumberAndNumericText) {
  LuaFixture f = luaFixture(
      "{-0.5, 2.999, -7, 1e300, -1e300, ' 42 ', '4x', true, 8999999999999998976, 9e18, -9.1e18}");
  std::vector<std::optional<std::int64_t>> got;
  for (const LuaValue& v : f.table()->Array) got.push_back(intPtrOf(&v));
  // These match the table's values by position. Flooring takes -0.5 to -1, not 0, and 1e300 is
  // held at the int64 limit. Numeric text is trimmed first, but '4x' and true give no number.
  // 8999999999999998976 is the double just below 9e18, so it shows that large values pass
  // unrounded.
  const std::vector<std::optional<std::int64_t>> want = {-1,
                                                         2,
                                                         -7,
                                                         INT64_MAX,
                                                         INT64_MIN,
                                                         42,
                                                         std::nullopt,
                                                         std::nullopt,
                                                         8999999999999998976,
                                                         9000000000000000000,
                                                         -9100000000000000000};
  EXPECT_EQ(got, want);
  EXPECT_EQ(intPtrOf(nullptr), std::nullopt);
}

TEST(MatchEvents, TextsOfNumbersAndBooleans) {
  struct Case {
    const char* event;
    std::string json;
  };
  // An empty w gives way to who, whose false still reads as text, and a blank f gives way to
  // faction. In the second case f = true names no faction, so that field is left out.
  const Case cases[] = {
      {"{k = 'CAP', w = 12.5, d = 3}", R"({"sec":0,"kind":"CAP","who":"12.5","detail":"3"})"},
      {"{k = 'CAP', w = '', who = false, f = true}", R"({"sec":0,"kind":"CAP","who":"false"})"},
      {"{k = 'CAP', f = ' ', faction = ' alliance '}", R"({"sec":0,"kind":"CAP","faction":"A"})"},
  };
  // The outer braces make the event the first positional element of a list.
  for (const auto& c : cases) {
    LuaFixture f = luaFixture(std::string("{") + c.event + "}");
    auto events = extractMatchEvents(f.table());
    ASSERT_EQ(events.size(), 1u) << c.event;
    EXPECT_EQ(encodeJSON(events[0]), c.json) << c.event;
  }
}

TEST(CleanFaction, CaseMappingBeyondAscii) {
  struct Case {
    const char* in;
    const char* faction;
  };
  // The first literal is split because a hex escape takes in all hex digits that follow, and the
  // "a" of "ance" is one.
  const Case cases[] = {
      {"all\xc4\xb1"
       "ance",
       "A"},  // dotless i: nine bytes that upper-case to ALLIANCE
      {"ALLIANCEX", ""},
      {"\xc4\xa5orde", ""},  // h with circumflex is no h
      {"HoRdE", "H"},
      {"h\xc2\xa0", "H"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFaction(c.in), c.faction) << c.in;
}

TEST(Profiles, NamesBeyondAsciiJoinAcrossSections) {
  LuaFixture f = luaFixture(R"({
    profiles = {["\195\134rwyn"] = {xp = 1}, Zed = {xp = 2}},
    armory = {["\195\134rwyn"] = {level = 19}, ["\230\157\142"] = {level = 29}},
    achv = {Zed = {first_game = true}, ["\230\157\142"] = {first_win = true}, Abe = {flawless = true}},
  })");
  auto ps = extractProfiles(f.table());
  std::vector<std::string> names;
  for (const auto& p : ps) names.push_back(p.Name);
  // Names sort by byte: 'A' is 0x41, 'Z' is 0x5A, then come 0xC3 and 0xE6. A name found in any one
  // section gets a profile, as Abe does from achv alone. The size must be right before the
  // indexing below.
  ASSERT_EQ(names, (std::vector<std::string>{"Abe", "Zed", "\xc3\x86rwyn", "\xe6\x9d\x8e"}));
  EXPECT_EQ(ps[1].XP, 2);
  EXPECT_EQ(ps[1].Ach.substr(0, 1), "1");
  EXPECT_FALSE(ps[1].Armory.has_value());
  EXPECT_EQ(ps[2].XP, 1);
  EXPECT_EQ(ps[2].Level, 19);
  EXPECT_EQ(ps[3].Level, 29);
  // The second character of Ach answers to first_win and the first to first_game, so a lone
  // first_win starts with "01".
  EXPECT_EQ(ps[3].Ach.substr(0, 2), "01");
}

}  // namespace
}  // namespace grimtally
