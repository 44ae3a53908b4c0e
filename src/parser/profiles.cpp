#include "parser/profiles.h"

#include <algorithm>
#include <unordered_map>

#include "base/text.h"
#include "parser/matches.h"
#include "parser/saved_variables.h"

namespace grimtally {

const std::array<std::string_view, kAchievementCount>& achievementKeys() {
  static const std::array<std::string_view, kAchievementCount> keys{
      "first_game",    "first_win",      "hat_trick",     "flawless",       "butcher",
      "top_lobby",     "lifeline",       "wrecking_ball", "executioner",    "clean_sweep",
      "full_stack",    "speed_demon",    "dominating",    "last_man",       "tango_down",
      "game_over",     "annihilation",   "elimination",   "veteran",        "centurion",
      "warmonger",     "slayer",         "on_fire",       "untouchable",    "decorated",
      "bounty_hunter", "clean_slate",    "week_conqueror", "grand_marshal", "bodyguard",
      "dispeller",     "cleanse_master", "flag_defender", "blitz",          "marathon",
      "iron_wall",     "speed_runner",   "race_champ",    "rivalry_breaker", "unstoppable_force",
      "turtle",        "tortoise",       "games_10",      "games_25",       "games_50",
      "games_250",     "games_500",      "wins_10",       "wins_25",        "wins_50",
      "wins_250",      "wins_1000",      "kb_50",         "kb_100",         "kb_250",
      "kb_1000",       "kb_2500",        "hk_100",        "hk_500",         "hk_1000",
      "hk_5000",       "hk_10000",       "kb_10_game",    "kb_20_game",     "kb_30_game",
      "hk_40_game",    "hk_75_game",     "hk_125_game",   "streak_5",       "streak_15",
      "streak_35",     "mk_2",           "mk_3",          "mk_5",           "dmg_25k",
      "dmg_50k",       "dmg_100k",       "heal_25k",      "heal_50k",       "heal_100k",
      "guardian_angel", "saint_10",      "dispels_50",    "first_cap",      "caps_10",
      "caps_25",       "caps_50",        "caps_100",      "rets_10",        "rets_50",
      "bases_25",      "duo_win",        "squad_10",      "squad_50",       "squad_100",
      "fast_cap_60",   "win_streak_3",   "win_streak_15", "mvp_25",         "s_grade_15",
      "b29_first",     "b29_vet",        "b29_ab_win",    "b29_ab_caps",    "b29_slayer",
      "b39_first",     "b39_vet",        "b39_ab_win",    "di_first",       "di_vet",
      "di_flag",       "di_bases",       "multi_bracket", "twink_geared",   "twink_full",
      "twink_bis",     "zero_death_mvp", "flag_lockdown", "cap_and_return", "b39_slayer",
      "flag_fortress", "full_house",
  };
  return keys;
}

int achievementIndex(std::string_view key) {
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

bool earned(const LuaValue& v) {
  switch (v.kind) {
    case LuaKind::Nil: return false;
    case LuaKind::Boolean: return v.boolean;
    case LuaKind::Number: return v.num > 0;
    case LuaKind::String:
    case LuaKind::Table: return true;
  }
  return false;
}

ArmorySlotItem slotItem(const luaTable* s, std::string itemName) {
  ArmorySlotItem it;
  it.SlotID = hasKey(s, "slotId") ? getInt(s, "slotId") : getInt(s, "id");
  it.SlotName = getString(s, "slotName");
  if (it.SlotName.empty()) it.SlotName = getString(s, "name");
  if (std::int64_t id = getInt(s, "itemId"); id > 0) it.ItemID = id;
  it.ItemName = std::move(itemName);
  if (hasKey(s, "quality")) {
    it.Quality = getInt(s, "quality");
  } else if (hasKey(s, "q")) {
    it.Quality = getInt(s, "q");
  } else {
    it.Quality = 2;
  }
  it.Enchant = trimmedText(s, "enchant");
  it.Grade = trimmedText(s, "grade");
  return it;
}

std::vector<ArmorySlotItem> slotItems(const luaTable* armory) {
  std::vector<ArmorySlotItem> out;
  const luaTable* slots = getTable(armory, "slots");
  if (!slots) return out;
  for (const LuaValue& v : items(slots)) {
    if (v.kind != LuaKind::Table) continue;
    std::string name = trimmedText(v.table, "itemName");
    if (name.empty() || name == "?") continue;
    out.push_back(slotItem(v.table, std::move(name)));
  }
  return out;
}

void applyArmory(SyncProfileInput& p, const luaTable* arm) {
  std::vector<ArmorySlotItem> slots = slotItems(arm);
  if (std::int64_t lvl = getInt(arm, "level"); lvl > 0) p.Level = lvl;
  p.SpecName = getString(arm, "specName");
  p.SpecTree = getString(arm, "specTree");
  std::int64_t score = getInt(arm, "twinkScore");
  if (score > 0) p.GS = score;
  if (std::string f = cleanFaction(getString(arm, "faction")); !f.empty()) p.Faction = std::move(f);
  if (std::string c = trimmedText(arm, "class"); !c.empty()) p.Class = std::move(c);

  ArmorySnapshot a;
  a.Level = p.Level;
  a.Bracket = getInt(arm, "bracket");
  if (a.Bracket == 0) a.Bracket = 19;
  a.Role = getStringDefault(arm, "role", "DAMAGE");
  a.SpecName = p.SpecName;
  a.SpecTree = p.SpecTree;
  a.TwinkScore = score != 0 ? score : p.GS;
  a.TwinkTier = getString(arm, "twinkTier");
  a.Slots = std::move(slots);
  p.Armory = std::move(a);
}

}  // namespace

std::string mergeAchMask(std::string_view mask, const luaTable* ach) {
  std::string out;
  out.reserve(std::max(mask.size(), kAchievementCount));
  for (char c : mask) {
    if (c == '0' || c == '1') out.push_back(c);
  }
  if (!ach) return out;
  std::vector<int> positions;
  for (const LuaMapEntry& e : ach->Map) {
    if (!earned(e.value)) continue;
    if (int i = achievementIndex(e.key); i >= 0) positions.push_back(i);
  }
  if (positions.empty()) return out;
  if (out.size() < kAchievementCount) out.resize(kAchievementCount, '0');
  for (int i : positions) out[static_cast<std::size_t>(i)] = '1';
  return out;
}

std::vector<SyncProfileInput> extractProfiles(const luaTable* partition) {
  const luaTable* profiles = getTable(partition, "profiles");
  const luaTable* armory = getTable(partition, "armory");
  const luaTable* achv = getTable(partition, "achv");

  std::vector<std::string_view> names;
  for (const luaTable* t : {profiles, armory, achv}) {
    auto keys = sortedStringKeys(t);
    names.insert(names.end(), keys.begin(), keys.end());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<SyncProfileInput> out;
  for (std::string_view name : names) {
    const luaTable* prof = getTable(profiles, name);
    const luaTable* arm = getTable(armory, name);
    const luaTable* ach = getTable(achv, name);
    if (!prof && !arm && !ach) continue;

    SyncProfileInput p;
    p.Name = std::string(name);
    if (prof) {
      p.XP = getInt(prof, "xp");
      p.GS = getInt(prof, "gs");
      if (std::int64_t br = getInt(prof, "gsBr"); br > 0) p.GSBr = br;
      p.Title = getString(prof, "title");
      p.Ach = getString(prof, "ach");
      p.T = getInt64(prof, "t");
      p.Class = trimmedText(prof, "class");
      p.Faction = cleanFaction(getString(prof, "faction"));
    }
    if (ach) {
      std::string merged = mergeAchMask(p.Ach, ach);
      // Flags alone, none of them earned, say nothing about a character.
      if (!prof && !arm && merged.find('1') == std::string::npos) continue;
      p.Ach = std::move(merged);
    }
    if (arm) applyArmory(p, arm);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace grimtally
