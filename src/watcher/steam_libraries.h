#pragma once
// The Steam libraries a Steam install knows of, read from its libraryfolders.vdf: a second
// drive or a Steam Deck's SD card holds Proton prefixes of its own.
#include <string>
#include <string_view>
#include <vector>

namespace grimtally {

// The library folders that libraryfolders.vdf text names, in the order it names them, each
// once. Both layouts Steam has written are read: "path" inside each numbered entry, and the
// older numbered entry whose value is the path itself. Anything else gives nothing.
std::vector<std::string> steamLibraryPaths(std::string_view vdf);

}  // namespace grimtally
