#pragma once
// The add-on's root table read into guild partitions of plain records.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/lua_value.h"
#include "parser/text_window.h"
#include "platform/fs.h"
#include "records/parsed.h"
#include "records/records.h"
#include "records/rules.h"

namespace grimtally {

// "could not find GrimtallyDB or EmberhollowDB table in SavedVariables file"
const Error& errMissingSavedVariablesTable();

Result<ParsedSavedVariables> ParseSavedVariables(std::string_view data);
// The same over a window, which it moves through the file as far as the root table goes.
Result<ParsedSavedVariables> ParseSavedVariables(TextWindow& window);

// A file read once, through a window: the SHA-256 of exactly the bytes read, the look at the
// opened file, and what the reader made of those bytes.
struct SavedVariablesRead {
  std::string hash;
  FileInfo info;
  Result<ParsedSavedVariables> parsed;
};
// Fails only where the file cannot be read (as readFile fails); a text the reader cannot take
// is the error in `parsed`.
Result<SavedVariablesRead> readSavedVariables(const std::string& path, std::size_t maxBytes,
                                              std::size_t windowBytes = kTextWindowBytes);

ParsedPartition extractPartition(std::string_view guild, std::string_view faction, bool isRoot,
                                 bool isSolo, const luaTable* table);
// Takes the first non-empty cleaned faction in armory key order, or "" if none.
std::string inferPartitionFaction(const luaTable* table);
// charGuild is consulted only when armory has no string keys.
std::string inferUploaderName(const luaTable* root);

}  // namespace grimtally
