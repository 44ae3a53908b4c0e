#pragma once
// Player profiles joined from the profile, armory and achievement tables of a partition.
#include <array>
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

}  // namespace grimtally
