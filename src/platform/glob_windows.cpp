// The look at a path and the listing of a folder through the Win32 file API, which takes a path
// past MAX_PATH in its extended-length form (the C++ library's calls stop short of it).
#include <windows.h>

#include <algorithm>

#include "platform/glob.h"
#include "platform/paths.h"
#include "platform/wide.h"

namespace grimtally {

PathLook lookAt(std::string_view path) {
  if (GetFileAttributesW(widenPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return PathLook::Present;
  }
  return GetLastError() == ERROR_ACCESS_DENIED ? PathLook::Denied : PathLook::Absent;
}

FolderListing listFolder(std::string_view dir) {
  FolderListing out;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileExW(widenPath(winpath::join({dir, "*"})).c_str(), FindExInfoBasic, &found,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    out.denied = GetLastError() == ERROR_ACCESS_DENIED;
    return out;
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") out.names.push_back(narrow(name));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace grimtally
