/*
 * Checks how extractProfiles joins the profiles, armory and achv tables into one profile per
 * character name, and how achievements are folded into a mask of 0 and 1 characters. The mask
 * tests come first because the profile tests rely on the same positions and on mergeAchMask rules.
 * The rest cover characters found in one table or several, which source wins for a field, and
 * which defaults fill the gaps.
 */
#include "parser/profiles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lua_fixture.h"

namespace grimtally {
namespace {

// The Lua fixture is gone when this returns, so the profiles must own their text.
std::vector<SyncProfileInput> profilesOf(std::string_view text) {
  LuaFixture f = luaFixture(text);
  return extractProfiles(f.table());
}

// Positions count from 0 and must be below len, since the index is not checked.
std::string maskWith(std::initializer_list<int> ones, std::size_t len = kAchievementCount) {
  std::string m(len, '0');
  for (int i : ones) m[static_cast<std::size_t>(i)] = '1';
  return m;
}

// A mask identifies an achievement by position alone, so inserting or moving a key would change
// the meaning of masks already stored. The sampled positions catch such a shift.
TEST(AchievementKeys, FixedPositions) {
  const auto& keys = achievementKeys();
  EXPECT_EQ(keys[0], "first_game");
  EXPECT_EQ(keys[42], "games_10");
  EXPECT_EQ(keys[100], "b29_first");
  EXPECT_EQ(keys[113], "twink_geared");
  EXPECT_EQ(keys[121], "full_house");
  // A set drops repeats, so equal sizes mean that the keys are distinct.
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size())
      << "duplicate key";
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(achievementIndex(keys[i]), static_cast<int>(i));
  EXPECT_EQ(achievementIndex("FIRST_GAME"), -1);
  EXPECT_EQ(achievementIndex(""), -1);
}

TEST(MergeAchMask, FiltersTheMaskAndSetsEarnedPositions) {
  // Gives a mask of 130 characters with ones near its end, so a merge that cut it to the usual
  // length would lose them.
  std::string long130 = std::string(125, '0') + "11011";
  struct Case {
    const char* name;
    std::string mask;
    std::string ach;  // "" for no table
    std::string want;
  };
  const Case cases[] = {
      {"no table keeps only 0 and 1", "1x0y1", "", "101"},
      {"empty table", "1x0y1", "{}", "101"},
      {"only positional entries", "10", "{true, 1}", "10"},
      {"unknown keys only", "10", "{bogus = true, First_Game = true}", "10"},
      {"first and last", "", "{first_game = true, full_house = 3}", maskWith({0, 121})},
      {"not earned: false, 0, -1, nil", "",
       "{first_game = false, first_win = 0, hat_trick = -1, flawless = nil}", ""},
      {"earned: text 0, table, fraction", "", "{first_game = '0', first_win = {}, hat_trick = 0.5}",
       maskWith({0, 1, 2})},
      {"a 1 is never cleared", "0000001", "{first_game = true, lifeline = false}",
       maskWith({0, 6})},
      {"longer mask keeps its length and tail", long130, "{first_game = true}",
       "1" + long130.substr(1)},
  };
  // The mask is widened with zeros only when an achievement is earned: "10" with unknown keys
  // stays two characters long, while "0000001" with first_game earned reaches full length with
  // ones at 0 and 6. False, nil and numbers not above zero are unearned; other values count, even
  // the text '0'.
  for (const auto& c : cases) {
    LuaFixture f;
    if (!c.ach.empty()) f = luaFixture(c.ach);
    // A null table and an empty one are passed as separate cases; both still filter the mask.
    EXPECT_EQ(mergeAchMask(c.mask, c.ach.empty() ? nullptr : f.table()), c.want) << c.name;
  }
}

TEST(Profiles, ArmoryOnlyCharacter) {
  auto ps = profilesOf(R"({armory = {Ana = {
    level = 19, twinkScore = 250, class = " HUNTER ", faction = "horde", specName = "MM",
    specTree = 2, role = "", twinkTier = "S",
  }}})");
  ASSERT_EQ(ps.size(), 1u);
  // With no profile, gs comes from twinkScore, and the level and spec fields appear both on the
  // profile and in its armory. The empty role becomes DAMAGE, the missing bracket 19, and the
  // number in specTree text.
  EXPECT_EQ(
      encodeJSON(ps[0]),
      R"({"name":"Ana","class":"HUNTER","faction":"H","level":19,"xp":0,"gs":250,"gsBr":null,)"
      R"("title":"","ach":"","specName":"MM","specTree":"2","armory":{"level":19,"bracket":19,)"
      R"("role":"DAMAGE","specName":"MM","specTree":"2","twinkScore":250,"twinkTier":"S",)"
      R"("slots":[]},"t":0})");
}

TEST(Profiles, ProfileOnlyCharacter) {
  // specName is set here to show that a profile's own value is not used. The class is trimmed but
  // keeps its lower case.
  auto ps = profilesOf(R"({profiles = {[" Ana"] = {
    class = " mage ", faction = "Alliance", level = 19, xp = 1200, gs = 180, gsBr = 29,
    title = "Scout", ach = "101", t = 1700000000, specName = "ignored",
  }}})");
  ASSERT_EQ(ps.size(), 1u);
  // The name stays as keyed; the level comes from an armory only.
  EXPECT_EQ(
      encodeJSON(ps[0]),
      R"({"name":" Ana","class":"mage","faction":"A","level":0,"xp":1200,"gs":180,"gsBr":29,)"
      R"("title":"Scout","ach":"101","specName":"","specTree":"","armory":null,"t":1700000000})");
}

// A positive twinkScore replaces gs. Zero or a missing score takes the profile's 250 in both
// places, but -5 stays in the armory while gs remains 250. A blank class or unknown faction leaves
// the profile's value, and a negative level becomes 0. An empty or missing role gets the default,
// yet a role of blanks is kept.
TEST(Profiles, ArmoryOverridesTheProfile) {
  struct Case {
    const char* armory;
    std::int64_t gs, twinkScore, level;
    const char* cls;
    const char* faction;
    std::int64_t bracket;
    const char* role;
  };
  const Case cases[] = {
      {"{twinkScore = 0, class = '  ', faction = 'x'}", 250, 250, 0, "MAGE", "A", 19, "DAMAGE"},
      {"{twinkScore = 300, class = 'ROGUE', faction = 'H', level = 29, bracket = 29, role = "
       "'HEALER'}",
       300, 300, 29, "ROGUE", "H", 29, "HEALER"},
      {"{twinkScore = -5, level = -3, role = '  '}", 250, -5, 0, "MAGE", "A", 19, "  "},
      {"{}", 250, 250, 0, "MAGE", "A", 19, "DAMAGE"},
  };
  for (const auto& c : cases) {
    auto ps =
        profilesOf(std::string("{profiles = {Ana = {class = 'MAGE', faction = 'A', gs = 250}},"
                               " armory = {Ana = ") +
                   c.armory + "}}");
    ASSERT_EQ(ps.size(), 1u) << c.armory;
    const auto& p = ps[0];
    ASSERT_TRUE(p.Armory.has_value()) << c.armory;
    EXPECT_EQ(p.GS, c.gs) << c.armory;
    EXPECT_EQ(p.Armory->TwinkScore, c.twinkScore) << c.armory;
    EXPECT_EQ(p.Level, c.level) << c.armory;
    EXPECT_EQ(p.Armory->Level, c.level) << c.armory;
    EXPECT_EQ(p.Class, c.cls) << c.armory;
    EXPECT_EQ(p.Faction, c.faction) << c.armory;
    EXPECT_EQ(p.Armory->Bracket, c.bracket) << c.armory;
    EXPECT_EQ(p.Armory->Role, c.role) << c.armory;
  }
}

// Zero and negative values mean that there is no bracket, not bracket 0. Numeric text is accepted
// and fractions are floored, so 19.5 gives 19.
TEST(Profiles, GearScoreBracketOnlyWhenPositive) {
  struct Case {
    const char* gsBr;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {{"", std::nullopt},
                        {"gsBr = 0", std::nullopt},
                        {"gsBr = -19", std::nullopt},
                        {"gsBr = '39'", 39},
                        {"gsBr = 19.5", 19}};
  for (const auto& c : cases) {
    auto ps = profilesOf(std::string("{profiles = {Ana = {") + c.gsBr + "}}}");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].GSBr, c.want) << c.gsBr;
  }
}

// A present slotId that is not a number gives 0 and still hides id. Quality is 2 when absent but 0
// when unreadable, and q is read only if quality is missing. An itemId of 0 or less is omitted. A
// slot whose item name is blank or a lone question mark is left out.
TEST(Profiles, Slots) {
  struct Case {
    const char* slot;
    std::string json;  // "" when the slot is left out
  };
  const Case cases[] = {
      {"{slotId = 1, slotName = 'Head', itemId = 123, itemName = ' Cap ', quality = 3, enchant = ' "
       "+8 ', grade = 'A'}",
       R"({"slotId":1,"slotName":"Head","itemId":123,"itemName":"Cap","quality":3,"enchant":"+8","grade":"A"})"},
      {"{slotId = 'abc', id = 7, itemName = 'X'}",
       R"({"slotId":0,"slotName":"","itemName":"X","quality":2})"},
      {"{id = 7, name = 'Neck', itemName = 'X', itemId = 0}",
       R"({"slotId":7,"slotName":"Neck","itemName":"X","quality":2})"},
      {"{slotName = '', name = 'Neck', itemName = 'X', quality = 'hi'}",
       R"({"slotId":0,"slotName":"Neck","itemName":"X","quality":0})"},
      {"{itemName = 'X', q = 4}", R"({"slotId":0,"slotName":"","itemName":"X","quality":4})"},
      {"{itemName = 'X', quality = 3, q = 4}",
       R"({"slotId":0,"slotName":"","itemName":"X","quality":3})"},
      {"{itemName = 'X', itemId = -4}", R"({"slotId":0,"slotName":"","itemName":"X","quality":2})"},
      {"{itemName = '?'}", ""},
      {"{itemName = ' ? '}", ""},
      {"{itemName = '   '}", ""},
      {"{slotId = 1}", ""},
  };
  for (const auto& c : cases) {
    // The text and the number placed before the tested slot must be passed over, as they are not
    // tables.
    auto ps = profilesOf(std::string("{armory = {Ana = {slots = {'junk', 5, ") + c.slot + "}}}}");
    ASSERT_EQ(ps.size(), 1u) << c.slot;
    ASSERT_TRUE(ps[0].Armory.has_value());
    const auto& slots = ps[0].Armory->Slots;
    if (c.json.empty()) {
      EXPECT_TRUE(slots.empty()) << c.slot;
    } else {
      ASSERT_EQ(slots.size(), 1u) << c.slot;
      EXPECT_EQ(encodeJSON(slots[0]), c.json) << c.slot;
    }
  }
}

TEST(Profiles, JoinsTheThreeTablesByName) {
  // Names are gathered from the tables together and sorted by bytes, which puts zed last. Eve has
  // nothing but an earned achievement, and that is enough for a profile.
  auto ps = profilesOf(R"({
    profiles = {zed = {ach = "1x0y1"}, Bob = 5, Cid = {ach = "1x0"}},
    armory = {Ana = {level = 19}, Bob = "not a table"},
    achv = {Ana = {first_win = true}, Dan = {first_game = false, flawless = 0},
            Eve = {full_house = true}, Cid = {}},
  })");
  std::vector<std::string> names;
  for (const auto& p : ps) names.push_back(p.Name);
  // Bob has no table anywhere and Dan earned nothing: neither gives a profile.
  ASSERT_EQ(names, (std::vector<std::string>{"Ana", "Cid", "Eve", "zed"}));
  EXPECT_EQ(ps[0].Ach, maskWith({1}));
  EXPECT_TRUE(ps[0].Armory.has_value());
  EXPECT_EQ(ps[1].Ach, "10");  // an achievement table, even empty, filters the mask
  EXPECT_EQ(ps[2].Ach, maskWith({121}));
  EXPECT_FALSE(ps[2].Armory.has_value());
  EXPECT_EQ(ps[3].Ach, "1x0y1");  // no achievement table: the text as written
}

TEST(Profiles, NoTablesNoProfiles) {
  EXPECT_TRUE(profilesOf("{}").empty());
  // Values of the wrong type count as missing tables, and an achievement table with nothing earned
  // does not create a profile by itself.
  EXPECT_TRUE(profilesOf("{profiles = 5, armory = 'x', achv = {Dan = {}}}").empty());
  EXPECT_TRUE(extractProfiles(nullptr).empty());
}

}  // namespace
}  // namespace grimtally
