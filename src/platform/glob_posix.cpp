// The look at a path and the listing of a folder, through the C++ library.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/glob.h"

namespace grimtally {

namespace {

std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool isDenied(const std::error_code& ec) { return ec == std::errc::permission_denied; }

}  // namespace

PathLook lookAt(std::string_view path) {
  std::error_code ec;
  // With ec given, exists returns false on an error instead of throwing. A missing path leaves ec
  // clear and gives Absent, as does a dangling link, since links are followed.
  if (std::filesystem::exists(u8path(path), ec)) return PathLook::Present;
  return isDenied(ec) ? PathLook::Denied : PathLook::Absent;
}

FolderListing listFolder(std::string_view dir) {
  namespace fs = std::filesystem;
  FolderListing out;
  std::error_code ec;
  fs::directory_iterator it(u8path(dir), ec);
  if (ec) {
    out.denied = isDenied(ec);
    return out;
  }
  // The iterator leaves out "." and ".." but gives other dot names.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::u8string name = it->path().filename().u8string();
    out.names.emplace_back(name.begin(), name.end());
  }
  // The iterator's order is unspecified. Byte order puts "B" before "a".
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace grimtally
