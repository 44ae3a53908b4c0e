#pragma once
// The record rules that the reader and the delta sync both apply: which brackets count,
// how factions and guild names are spelled, and the key that counts one battleground once.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "records/record_list.h"
#include "records/records.h"

namespace grimtally {

// The add-on's placeholder for "no guild", read as an empty guild name.
inline constexpr std::string_view kLegacyGuild = "__legacy_guild__";
// The guild under which records without a usable guild are uploaded.
inline constexpr std::string_view kUnclaimedGuild = "Unclaimed / Scoreboard";

// The twink brackets: 19, 29, 39, 49 and 59.
const std::set<std::int64_t>& validBrackets();
inline bool isValidBracket(std::int64_t b) { return validBrackets().contains(b); }

// "A" for any spelling of Alliance, "H" for Horde, empty for anything else.
std::string cleanFaction(std::string_view s);
// cleanFaction's result as a fixed text: "A", "H" or empty.
StaticText factionLetter(std::string_view s);
inline bool isFactionLetter(std::string_view f) { return f == "A" || f == "H"; }

// The guild name trimmed, with the add-on's placeholder read as empty.
std::string cleanGuildName(std::string_view s);

// The key that counts one battleground once, however many of its players recorded it.
std::string uniqueBGKey(const MatchFields& m);
// The same key appended to `out`, so one buffer serves every row.
void appendUniqueBGKey(std::string& out, const MatchFields& m);

}  // namespace grimtally
