#pragma once
// The add-on's root table read into guild partitions of plain records.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/lua_value.h"
#include "records/parsed.h"
#include "records/records.h"
#include "records/rules.h"

namespace grimtally {

// "could not find GrimtallyDB or EmberhollowDB table in SavedVariables file"
const Error& errMissingSavedVariablesTable();

Result<ParsedSavedVariables> ParseSavedVariables(std::string_view data);

ParsedPartition extractPartition(std::string_view guild, std::string_view faction, bool isRoot,
                                 bool isSolo, const luaTable* table);
std::string inferPartitionFaction(const luaTable* table);
std::string inferUploaderName(const luaTable* root);

}  // namespace grimtally
