/*
 * Builds one record per character name out of a partition's `profiles`, `armory` and `achv`
 * tables, and turns earned achievements into a string of 0 and 1 characters. Each source has its
 * own reader that copies what it needs out of one Lua entry; joinProfile then lays the pieces over
 * each other, achievements first and armory last. extractProfiles drives this for a whole
 * partition tree, while a caller that reads entry by entry can use the same readers and
 * joinProfile directly. The only state kept between calls is the constant key list and the index
 * built from it.
 */
#include "parser/profiles.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "base/text.h"
#include "parser/matches.h"
#include "records/rules.h"

namespace grimtally {

// Masks store positions, not names, so inserting, removing or moving a key would make existing
// masks mean other achievements. For example "flawless" is at 3, the fourth character of a mask.
// Too few keys would still compile and leave empty views at the end.
const std::array<std::string_view, kAchievementCount>& achievementKeys() {
  static const std::array<std::string_view, kAchievementCount> keys{
      "first_game",     "first_win",     "hat_trick",       "flawless",
      "butcher",        "top_lobby",     "lifeline",        "wrecking_ball",
      "executioner",    "clean_sweep",   "full_stack",      "speed_demon",
      "dominating",     "last_man",      "tango_down",      "game_over",
      "annihilation",   "elimination",   "veteran",         "centurion",
      "warmonger",      "slayer",        "on_fire",         "untouchable",
      "decorated",      "bounty_hunter", "clean_slate",     "week_conqueror",
      "grand_marshal",  "bodyguard",     "dispeller",       "cleanse_master",
      "flag_defender",  "blitz",         "marathon",        "iron_wall",
      "speed_runner",   "race_champ",    "rivalry_breaker", "unstoppable_force",
      "turtle",         "tortoise",      "games_10",        "games_25",
      "games_50",       "games_250",     "games_500",       "wins_10",
      "wins_25",        "wins_50",       "wins_250",        "wins_1000",
      "kb_50",          "kb_100",        "kb_250",          "kb_1000",
      "kb_2500",        "hk_100",        "hk_500",          "hk_1000",
      "hk_5000",        "hk_10000",      "kb_10_game",      "kb_20_game",
      "kb_30_game",     "hk_40_game",    "hk_75_game",      "hk_125_game",
      "streak_5",       "streak_15",     "streak_35",       "mk_2",
      "mk_3",           "mk_5",          "dmg_25k",         "dmg_50k",
      "dmg_100k",       "heal_25k",      "heal_50k",        "heal_100k",
      "guardian_angel", "saint_10",      "dispels_50",      "first_cap",
      "caps_10",        "caps_25",       "caps_50",         "caps_100",
      "rets_10",        "rets_50",       "bases_25",        "duo_win",
      "squad_10",       "squad_50",      "squad_100",       "fast_cap_60",
      "win_streak_3",   "win_streak_15", "mvp_25",          "s_grade_15",
      "b29_first",      "b29_vet",       "b29_ab_win",      "b29_ab_caps",
      "b29_slayer",     "b39_first",     "b39_vet",         "b39_ab_win",
      "di_first",       "di_vet",        "di_flag",         "di_bases",
      "multi_bracket",  "twink_geared",  "twink_full",      "twink_bis",
      "zero_death_mvp", "flag_lockdown", "cap_and_return",  "b39_slayer",
      "flag_fortress",  "full_house",
  };
  return keys;
}

int achievementIndex(std::string_view key) {
  // Built once, on the first call. The views used as keys stay valid because they point at string
  // literals.
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    const auto& keys = achievementKeys();
    for (std::size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(i));
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? -1 : it->second;
}

namespace {

// Readers find a value through index(name), never through a literal position, so a key added here
// does not shift the lookups below.
constexpr KeyList<10> kSlotKeys{
    {"enchant", "grade", "id", "itemId", "itemName", "name", "q", "quality", "slotId", "slotName"}};

constexpr KeyList<10> kArmoryKeys{{"bracket", "class", "faction", "level", "role", "slots",
                                   "specName", "specTree", "twinkScore", "twinkTier"}};

constexpr KeyList<8> kProfileKeys{{"ach", "class", "faction", "gs", "gsBr", "t", "title", "xp"}};

// Entries that are no table or have no usable name are dropped, so the result can be shorter than
// the table. A null table gives an empty list.
std::vector<ArmorySlotItem> slotItems(const luaTable* slots) {
  std::vector<ArmorySlotItem> out;
  if (!slots) return out;
  out.reserve(itemCount(slots));
  std::string scratch;
  forEachItem(slots, [&](const LuaValue& v) {
    if (v.kind != LuaKind::Table) return;
    const auto s = lookupKeys(v.table, kSlotKeys);
    std::string_view name = trimmedViewOf(s[kSlotKeys.index("itemName")], scratch);
    // Tested before emplace_back, so a rejected entry leaves no half-filled item behind.
    if (name.empty() || name == "?") return;
    ArmorySlotItem& it = out.emplace_back();
    it.ItemName = name;
    // A key that is present counts even when its value is no number.
    it.SlotID = s[kSlotKeys.index("slotId")] ? intOf(s[kSlotKeys.index("slotId")])
                                             : intOf(s[kSlotKeys.index("id")]);
    it.SlotName = textOf(s[kSlotKeys.index("slotName")]);
    // Falls back on empty text, unlike SlotID above, which falls back only when its key is absent.
    if (it.SlotName.empty()) it.SlotName = textOf(s[kSlotKeys.index("name")]);
    if (std::int64_t id = intOf(s[kSlotKeys.index("itemId")]); id > 0) it.ItemID = id;
    // Presence decides here, not the value: a `quality` of 0 beside a `q` of 4 gives 0. Only when
    // both keys are absent does the 2 apply.
    if (s[kSlotKeys.index("quality")]) {
      it.Quality = intOf(s[kSlotKeys.index("quality")]);
    } else if (s[kSlotKeys.index("q")]) {
      it.Quality = intOf(s[kSlotKeys.index("q")]);
    } else {
      it.Quality = 2;
    }
    it.Enchant = trimmedTextOf(s[kSlotKeys.index("enchant")]);
    it.Grade = trimmedTextOf(s[kSlotKeys.index("grade")]);
  });
  return out;
}

}  // namespace

// Values are kept as read, with 0 or empty text for what the entry does not give; applyArmory
// supplies the defaults, so it can still tell a missing value from a real one.
ArmoryPart armoryPartOf(const luaTable* table) {
  auto arm = lookupKeys(table, kArmoryKeys);
  ArmoryPart a;
  a.slots = slotItems(tableOf(arm[kArmoryKeys.index("slots")]));
  a.level = intOf(arm[kArmoryKeys.index("level")]);
  a.specName = textOf(arm[kArmoryKeys.index("specName")]);
  a.specTree = textOf(arm[kArmoryKeys.index("specTree")]);
  a.score = intOf(arm[kArmoryKeys.index("twinkScore")]);
  std::string scratch;
  a.faction = cleanFaction(textViewOf(arm[kArmoryKeys.index("faction")], scratch));
  a.className = trimmedViewOf(arm[kArmoryKeys.index("class")], scratch);
  a.bracket = intOf(arm[kArmoryKeys.index("bracket")]);
  a.role = textOf(arm[kArmoryKeys.index("role")]);
  a.twinkTier = textOf(arm[kArmoryKeys.index("twinkTier")]);
  return a;
}

// The name is set before the null check, so a character known only from the other tables still
// gets a named record for joinProfile to fill.
SyncProfileInput profileFieldsOf(std::string_view name, const luaTable* prof) {
  SyncProfileInput p;
  p.Name = std::string(name);
  if (!prof) return p;
  auto f = lookupKeys(prof, kProfileKeys);
  std::string scratch;
  p.XP = intOf(f[kProfileKeys.index("xp")]);
  p.GS = intOf(f[kProfileKeys.index("gs")]);
  if (std::int64_t br = intOf(f[kProfileKeys.index("gsBr")]); br > 0) p.GSBr = br;
  p.Title = textOf(f[kProfileKeys.index("title")]);
  p.Ach = textOf(f[kProfileKeys.index("ach")]);
  p.T = intOf(f[kProfileKeys.index("t")]);
  p.Class = trimmedTextOf(f[kProfileKeys.index("class")]);
  p.Faction = cleanFaction(textViewOf(f[kProfileKeys.index("faction")], scratch));
  return p;
}

// Only string-keyed entries are looked at, and keys outside the list are ignored. Positions follow
// Map order, not ascending order, but each is a valid index into the key list, which
// mergeAchPositions relies on when it writes without a bounds check.
std::vector<int> earnedAchievements(const luaTable* ach) {
  std::vector<int> positions;
  if (!ach) return positions;
  for (const LuaMapEntry& e : ach->Map) {
    if (!marksKey(e.value, MarkingNumbers::Positive)) continue;
    if (int i = achievementIndex(e.key()); i >= 0) positions.push_back(i);
  }
  return positions;
}

namespace {

// Characters other than 0 and 1 are removed, not replaced, so "1x01" becomes "101". A 1 already in
// the mask is never cleared. Mask "10" with position 2 becomes "101" followed by 119 zeros; with
// no positions it stays "10", unpadded.
std::string mergeAchPositions(std::string_view mask, const std::vector<int>& positions) {
  std::string out;
  out.reserve(std::max(mask.size(), kAchievementCount));
  for (char c : mask) {
    if (c == '0' || c == '1') out.push_back(c);
  }
  if (positions.empty()) return out;
  // Must come before the writes below, since a position can reach 121. A longer mask keeps its
  // length.
  if (out.size() < kAchievementCount) out.resize(kAchievementCount, '0');
  for (int i : positions) out[static_cast<std::size_t>(i)] = '1';
  return out;
}

// Level, score, faction and class replace the profile's only when the armory gives them; the spec
// texts replace it even when empty.
void applyArmory(SyncProfileInput& p, const ArmoryPart& arm) {
  if (arm.level > 0) p.Level = arm.level;
  p.SpecName = arm.specName;
  p.SpecTree = arm.specTree;
  if (arm.score > 0) p.GS = arm.score;
  if (!arm.faction.empty()) p.Faction = arm.faction;
  if (!arm.className.empty()) p.Class = arm.className;

  // Filled after the updates above because it reads Level and GS back from `p`. With an armory
  // score of 0 and a GS of 120, TwinkScore becomes 120.
  ArmorySnapshot a;
  a.Level = p.Level;
  a.Bracket = arm.bracket == 0 ? 19 : arm.bracket;
  a.Role = arm.role.empty() ? std::string("DAMAGE") : arm.role;
  a.SpecName = p.SpecName;
  a.SpecTree = p.SpecTree;
  a.TwinkScore = arm.score != 0 ? arm.score : p.GS;
  a.TwinkTier = arm.twinkTier;
  a.Slots = arm.slots;
  p.Armory = std::move(a);
}

}  // namespace

std::string mergeAchMask(std::string_view mask, const luaTable* ach) {
  return mergeAchPositions(mask, earnedAchievements(ach));
}

// A null `earned` means there was no achievement table and leaves Ach as read; an empty list means
// a table with nothing earned and still filters the mask.
std::optional<SyncProfileInput> joinProfile(SyncProfileInput fields, bool hasProfile,
                                            const ArmoryPart* arm, const std::vector<int>* earned) {
  SyncProfileInput p = std::move(fields);
  if (earned) {
    std::string merged = mergeAchPositions(p.Ach, *earned);
    // Flags alone, none of them earned, say nothing about a character.
    if (!hasProfile && !arm && merged.find('1') == std::string::npos) return std::nullopt;
    p.Ach = std::move(merged);
  }
  // Applied last so that armory values win over those of the profile entry.
  if (arm) applyArmory(p, *arm);
  return p;
}

std::vector<SyncProfileInput> extractProfiles(const luaTable* partition) {
  const luaTable* sections[] = {getTable(partition, "profiles"), getTable(partition, "armory"),
                                getTable(partition, "achv")};
  std::span<const LuaMapEntry> rest[3];
  std::size_t most = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (sections[i]) rest[i] = sections[i]->Map;
    // There are at least as many distinct names as the largest section holds, so this is a lower
    // bound: sizes 3, 5 and 4 reserve 5, though up to 12 names may follow.
    most = std::max(most, rest[i].size());
  }

  std::vector<SyncProfileInput> out;
  out.reserve(most);
  // Every name of the three sorted Maps in byte order, each once, with its three tables.
  while (!rest[0].empty() || !rest[1].empty() || !rest[2].empty()) {
    std::string_view name;
    // Needed because `name` starts empty and no key sorts before an empty string; without the flag
    // no name would be picked.
    bool first = true;
    for (const auto& r : rest) {
      if (!r.empty() && (first || r.front().key() < name)) {
        name = r.front().key();
        first = false;
      }
    }
    const luaTable* found[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!rest[i].empty() && rest[i].front().key() == name) {
        found[i] = tableOf(&rest[i].front().value);
        // Advances even when the value is no table; otherwise the same name would be picked again
        // and the loop would not end. With profiles Ann and Cid and armory Bo and Cid, the rounds
        // are Ann, Bo, then Cid with both tables.
        rest[i] = rest[i].subspan(1);
      }
    }
    const auto [prof, arm, ach] = found;
    if (!prof && !arm && !ach) continue;
    // The optionals own the pieces while joinProfile reads them through pointers, and an unset one
    // is passed as null to mean the table was absent.
    std::optional<ArmoryPart> armory;
    if (arm) armory = armoryPartOf(arm);
    std::optional<std::vector<int>> earned;
    if (ach) earned = earnedAchievements(ach);
    if (auto p = joinProfile(profileFieldsOf(name, prof), prof != nullptr,
                             armory ? &*armory : nullptr, earned ? &*earned : nullptr))
      out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace grimtally
