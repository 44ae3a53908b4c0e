#pragma once
// Player profiles joined from the profile, armory and achievement tables of a partition.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/lua_value.h"
#include "records/records.h"

namespace grimtally {

inline constexpr std::size_t kAchievementCount = 122;

// A key's position is its place in the achievement mask; the order is fixed for good.
const std::array<std::string_view, kAchievementCount>& achievementKeys();
// Position of a key in achievementKeys, or -1 for a key that is not in it.
int achievementIndex(std::string_view key);

// The mask's 0/1 characters with the earned achievements of `ach` set to 1.
std::string mergeAchMask(std::string_view mask, const luaTable* ach);

// `partition` is the partition table holding `profiles`, `armory` and `achv`.
std::vector<SyncProfileInput> extractProfiles(const luaTable* partition);

// The three pieces extractProfiles joins by name, each read from one entry, so a reader that
// takes a partition one entry at a time keeps these instead of the tables.
struct ArmoryPart {
  std::vector<ArmorySlotItem> slots;
  std::int64_t level = 0;
  std::string specName, specTree;
  std::int64_t score = 0;
  std::string faction;  // cleaned
  std::string className;
  std::int64_t bracket = 0;
  std::string role, twinkTier;
};
ArmoryPart armoryPartOf(const luaTable* armoryEntry);
// The fields a `profiles` entry gives (all zero for none).
SyncProfileInput profileFieldsOf(std::string_view name, const luaTable* profileEntry);
// The places in the mask of the earned achievements of an `achv` entry.
std::vector<int> earnedAchievements(const luaTable* achvEntry);
// One character's profile from its pieces; none when only flags, none earned, stand for it.
std::optional<SyncProfileInput> joinProfile(SyncProfileInput fields, bool hasProfile,
                                            const ArmoryPart* armory,
                                            const std::vector<int>* earned);

}  // namespace grimtally
