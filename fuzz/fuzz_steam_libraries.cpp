// Reads arbitrary bytes as Steam's libraryfolders.vdf. What must hold for any text: the
// reading ends (any nesting, any cut), and every library named is a non-empty path named once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "watcher/steam_libraries.h"

using namespace grimtally;
using grimtally::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto libraries = steamLibraryPaths(text);
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    check(!libraries[i].empty());
    check(std::find(libraries.begin() + static_cast<std::ptrdiff_t>(i) + 1, libraries.end(),
                    libraries[i]) == libraries.end());
  }
  return 0;
}
