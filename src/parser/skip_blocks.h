#pragma once
// The fast path of skipValue over a large table: 64 bytes classified at a time. (Figure:
// ParseSavedVariables on flat-50mb and unused-50mb; see docs/performance.md.)
#include <cstdint>

namespace grimtally {

// Passes the 64-byte blocks from p that hold only plain data (double-quoted strings, braces,
// line comments without quotes), counting the braces outside strings into `depth`. Stops
// past the brace that brings `depth` to 0, at the start of a block (or of the string open
// there) that holds anything else, or where fewer than 64 bytes are left before e.
const char* skipPlainBlocks(const char* p, const char* e, std::int64_t& depth);

}  // namespace grimtally
