#pragma once
// Duels and Mak'goras: records listed directly or grouped one level deeper.
#include <string>
#include <string_view>
#include <vector>

#include "parser/lua_value.h"
#include "records/records.h"

namespace grimtally {

std::vector<SyncDuelInput> extractDuels(const luaTable* duels);
std::vector<SyncMakgoraInput> extractMakgoras(const luaTable* makgoras);
// Names from a list, a set of names marked true, or a mix; the first spelling of a name wins.
std::vector<std::string> extractWitnesses(const luaTable* witnesses);
std::string normalizeDuelMethod(std::string_view method);

}  // namespace grimtally
