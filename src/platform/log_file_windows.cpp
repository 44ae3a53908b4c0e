/*
 * Turns an entry's Unix time into local clock fields, has formatLogLine build the line, and
 * appends it under the object's mutex, moving a full file aside first. The file is opened and
 * closed for each line, so no handle outlives a write.
 */
#include <windows.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/log_file.h"
#include "platform/wide.h"

namespace grimtally {

void RotatingLogFile::append(std::int64_t unixSeconds, std::string_view level,
                             std::string_view message) {
  // Unix seconds to a FILETIME (100 ns steps since 1601), then to the local clock.
  const ULONGLONG ticks = static_cast<ULONGLONG>(unixSeconds + 11644473600LL) * 10000000ULL;
  FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME u{}, local{};
  if (!FileTimeToSystemTime(&utc, &u) || !SystemTimeToTzSpecificLocalTime(nullptr, &u, &local)) {
    return;
  }
  write(formatLogLine(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                      local.wSecond, level, message));
}

void RotatingLogFile::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const std::wstring path = widenPath(path_);
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
    const std::int64_t size =
        (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // The incoming line counts too: with a limit of 1000, a 950-byte file still takes 50 bytes,
    // while 51 move it aside first.
    if (size + static_cast<std::int64_t>(line.size()) > maxBytes_) {
      (void)renameReplace(path_, cat(path_, ".1"));
    }
  }
  // OPEN_ALWAYS starts a new file after a rotation, and FILE_SHARE_DELETE lets another process
  // rename the file while this handle is open.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  (void)WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

}  // namespace grimtally
