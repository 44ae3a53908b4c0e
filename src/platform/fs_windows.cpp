// The file system on Windows: the Win32 file API with UTF-16 paths. Files are opened with
// read, write and delete sharing, so the game can replace a file while it is read.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/wide.h"

namespace grimtally {
namespace {

Error sysError(std::string_view op, std::string_view path, DWORD code) {
  return Error(cat(op, " ", path, ": ", windowsErrorText(code)));
}

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Unix nanoseconds of a FILETIME (100 ns ticks since 1601).
std::int64_t unixNanos(FILETIME t) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;
  return (ticks - kEpochTicks) * 100;
}

template <typename Buffer, typename Grow>
Result<Buffer> readWhole(const std::string& path, Grow grow) {
  Handle f{CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
  std::size_t cap = 65536;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(f.h, &size) && size.QuadPart > 0) {
    cap = static_cast<std::size_t>(size.QuadPart) + 1;  // one spare byte sees the end at once
  }
  Buffer out;
  std::size_t len = 0, room = 0;
  for (;;) {
    if (len == room) {
      room = std::max(cap, room * 2);
      grow(out, len, room);
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(room - len, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(f.h, out.data() + len, want, &n, nullptr)) {
      return fail(sysError("read", path, GetLastError()));
    }
    if (n == 0) break;
    len += n;
  }
  grow(out, len, len);
  return out;
}

HANDLE osHandle(const TempFile& f) { return reinterpret_cast<HANDLE>(_get_osfhandle(f.fd)); }

}  // namespace

Result<std::string> readFile(const std::string& path) {
  return readWhole<std::string>(path, [](std::string& s, std::size_t, std::size_t n) {
    s.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
  });
}

Result<LargeBuffer> readFileLarge(const std::string& path) {
  return readWhole<LargeBuffer>(path, [](LargeBuffer& b, std::size_t len, std::size_t n) {
    if (n <= b.capacity()) {
      b.setSize(n);
      return;
    }
    LargeBuffer bigger(n);
    if (len) std::memcpy(bigger.data(), b.data(), len);
    bigger.setSize(n);
    b = std::move(bigger);
  });
}

Result<FileInfo> statFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &a)) {
    return fail(sysError("stat", path, GetLastError()));
  }
  FileInfo info;
  info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(a.nFileSizeHigh) << 32) |
                                        a.nFileSizeLow);
  info.modTimeNs = unixNanos(a.ftLastWriteTime);
  info.isDir = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (info.isDir) info.size = 0;
  return info;
}

Status mkdirAll(const std::string& path, unsigned perm) {
  const std::wstring w = widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(sysError("mkdir", path, ERROR_DIRECTORY));
  }
  const std::string cleaned = winpath::clean(path);
  const std::string parent = winpath::dir(cleaned);
  if (parent != cleaned && parent != "." && parent != winpath::volumeName(cleaned) &&
      parent.size() < cleaned.size()) {
    if (auto st = mkdirAll(parent, perm); !st) return st;
  }
  if (!CreateDirectoryW(widen(cleaned).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    // Another process may have created it between the checks.
    attrs = GetFileAttributesW(widen(cleaned).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fail(sysError("mkdir", path, err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  const std::wstring w = widen(path);
  if (DeleteFileW(w.c_str())) return {};
  const DWORD err = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  return fail(sysError("remove", path, err));
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Error(cat("rename ", from, " ", to, ": ", lastWindowsErrorText())));
  }
  return {};
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target in one step.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return fail(Error(cat("rename ", from, " ", to, ": ", lastWindowsErrorText())));
  }
  return {};
}

// Windows has no permission bits: access follows the user's profile folder.
Status chmodPath(const std::string&, unsigned) { return {}; }

Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = joinPath(dir, cat(prefix, randomNumber()));
    HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
      if (fd < 0) {
        CloseHandle(h);
        return fail(Error(cat("open ", name, ": no file descriptor left")));
      }
      return TempFile{fd, name};
    }
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      return fail(sysError("open", name, err));
    }
  }
  return fail(
      Error(cat("createtemp ", joinPath(dir, cat(prefix, "*")), ": too many names already taken")));
}

Status writeAll(TempFile& f, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(osHandle(f), bytes.data(), want, &n, nullptr)) {
      return fail(sysError("write", f.path, GetLastError()));
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Status syncToDisk(TempFile& f) {
  if (!FlushFileBuffers(osHandle(f))) return fail(sysError("sync", f.path, GetLastError()));
  return {};
}

Status closeFile(TempFile& f) {
  const int fd = f.fd;
  f.fd = -1;
  if (fd < 0) return fail(sysError("close", f.path, ERROR_INVALID_HANDLE));
  if (_close(fd) != 0) return fail(sysError("close", f.path, GetLastError()));
  return {};
}

std::string getEnv(const std::string& name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v ? narrow(v) : std::string();
}

Result<std::string> homeDir() {
  if (std::string h = getEnv("USERPROFILE"); !h.empty()) return h;
  return fail(Error("%userprofile% is not defined"));
}

std::string cleanPath(std::string_view path) { return winpath::clean(path); }

std::string joinPath(std::string_view a, std::string_view b) { return winpath::join({a, b}); }

std::string parentDir(std::string_view path) { return winpath::dir(path); }

}  // namespace grimtally
