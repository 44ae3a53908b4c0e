#pragma once
// Feedback notes queued by the add-on, read from the root table only.
#include <string>
#include <string_view>
#include <vector>

#include "parser/lua_value.h"
#include "records/records.h"

namespace grimtally {

std::vector<SyncFeedbackInput> extractFeedbackQueue(const luaTable* queue);
// One of "bis", "bug", "rating", "feature", "duels", "queues", or "" when none fits.
std::string normalizeFeedbackCategory(std::string_view category);

}  // namespace grimtally
