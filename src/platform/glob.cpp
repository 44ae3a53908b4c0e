// What every platform shares of the path patterns; glob_posix.cpp and glob_windows.cpp hold
// the look at a path and the listing of a folder.
#include "platform/glob.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace grimtally {

namespace {

// Paths are UTF-8 throughout; a path made from a narrow string would read the ANSI code page
// on Windows, where a folder named "Zéd 中文" would then never be found.
std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string u8text(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

std::vector<std::string> expandWildcard(std::string_view dir, std::string_view rest) {
  std::vector<std::string> out;
  for (const std::string& name : listFolder(dir).names) {
    std::string candidate = nativepath::join({dir, name, rest});
    if (!rest.empty() && lookAt(candidate) != PathLook::Present) continue;
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<std::string> expandGlob(std::string_view pattern) {
  std::size_t wildcardAt = std::string_view::npos;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = start;
    while (end < pattern.size() && !nativepath::isSeparator(pattern[end])) ++end;
    if (pattern.substr(start, end - start) == "*") {
      if (wildcardAt != std::string_view::npos) return {};
      wildcardAt = start;
    }
    start = end + 1;
  }
  if (wildcardAt == std::string_view::npos) return {};
  std::string_view dir = pattern.substr(0, wildcardAt);
  std::string_view rest = pattern.substr(std::min(pattern.size(), wildcardAt + 2));
  if (dir.empty()) dir = ".";
  return expandWildcard(dir, rest);
}

std::string resolvedPath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(u8path(path), ec);
  if (ec) return "";
  return u8text(p);
}

}  // namespace grimtally
