// The file system on Windows: the Win32 file API with UTF-16 paths. Files are opened with
// read, write and delete sharing, so the game can replace a file while it is read. A mode
// without group or other bits (the data folder's 0700, its files' 0600) is the file's own
// access list: this user, the system and the administrators, nothing from the folder above.
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/wide.h"

namespace grimtally {
namespace {

// A file the game opened without sharing, or locked a range of, while it writes it: the
// file is still being saved, which is no failure to read.
Error sysError(std::string_view op, std::string_view path, DWORD code) {
  const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
  const ErrorKind kind = busy                          ? ErrorKind::FileBusy
                         : code == ERROR_ACCESS_DENIED ? ErrorKind::NoPermission
                                                       : ErrorKind::Other;
  return Error(cat(op, " ", path, ": ", windowsErrorText(code)), kind);
}

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes its handle on every early return. There must be one Handle per open handle, since a copy
// would close it a second time; ownership is passed on by exchanging `h` for INVALID_HANDLE_VALUE.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool isPrivate(unsigned perm) { return (perm & 077) == 0; }

// The access list of a private file or folder, as Windows keeps private files (OpenSSH's keys
// among them): this user, SYSTEM and the Administrators group, each with full control; a
// folder's entries are inherited by what is made in it. Outside the data folder's own place
// in the profile (GRIMTALLY_DATA_DIR on another drive, say) the folder above may let every
// user read, which would hand them the local API's access token.
class PrivateAccess {
 public:
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;
  explicit PrivateAccess(bool folder) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool known = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!known) return;
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof system, adminsSize = sizeof admins;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize)) {
      return;
    }
    PSID sids[] = {reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid, system, admins};
    DWORD aclSize = sizeof(ACL);
    for (PSID sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return;
    const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    for (PSID sid : sids) {
      if (!AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid)) return;
    }
    if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    attrs_.lpSecurityDescriptor = &sd_;
    ready_ = true;
  }
  // For CreateFileW and CreateDirectoryW; null (the folder's inherited access) when the list
  // could not be made.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attrs_ : nullptr; }
  PACL acl() { return ready_ ? reinterpret_cast<PACL>(acl_.data()) : nullptr; }

 private:
  std::vector<BYTE> user_, acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attrs_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  bool ready_ = false;
};

// Unix nanoseconds of a FILETIME (100 ns ticks since 1601).
std::int64_t unixNanos(FILETIME t) {
  // The two halves are joined in 64 bits; shifting a 32-bit DWORD by 32 would be undefined.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;
  // Moves the origin from 1601 to 1970, then turns ticks into nanoseconds: 10000000 ticks past
  // kEpochTicks give 1000000000, one second after the Unix epoch.
  return (ticks - kEpochTicks) * 100;
}

FileInfo infoOf(const BY_HANDLE_FILE_INFORMATION& fi) {
  FileInfo info;
  info.isDir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.isRegular = !info.isDir && (fi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // A folder keeps size 0. For a file the halves are joined, so a high part of 1 and a low part of
  // 5 make 4294967301 bytes.
  if (!info.isDir) {
    info.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) |
                                          fi.nFileSizeLow);
  }
  info.modTimeNs = unixNanos(fi.ftLastWriteTime);
  info.device = fi.dwVolumeSerialNumber;
  // The index identifies a file only within its volume, so it has to be compared together with
  // `device`.
  info.fileIndex = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return info;
}

}  // namespace

Result<FileInfo> statFile(const std::string& path) {
  // No access asked: only the file's information is read, whoever holds the file open.
  // Backup semantics opens folders as well.
  Handle f{CreateFileW(widenPath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return fail(sysError("stat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(f.h, &fi)) return fail(sysError("stat", path, GetLastError()));
  FileInfo info = infoOf(fi);
  // The change time is not among the handle's plain information; a file system that keeps
  // none gives 0.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(f.h, FileBasicInfo, &basic, sizeof basic)) {
    FILETIME changed{static_cast<DWORD>(basic.ChangeTime.LowPart),
                     static_cast<DWORD>(basic.ChangeTime.HighPart)};
    if (basic.ChangeTime.QuadPart != 0) info.changeTimeNs = unixNanos(changed);
  }
  return info;
}

void InputFile::close() noexcept {
  // Testing against -1 matches INVALID_HANDLE_VALUE. The member is reset as the handle is closed,
  // so closing again or destroying a moved-from object does nothing.
  if (handle_ != -1) CloseHandle(handleOf(std::exchange(handle_, -1)));
}

Result<InputFile> InputFile::open(const std::string& path) {
  // Opening a pipe or a device returns at once (a busy pipe fails), so nothing here waits.
  Handle f{CreateFileW(widenPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (GetFileType(f.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(f.h, &fi)) {
    return fail(Error(cat("open ", path, ": not a regular file")));
  }
  const FileInfo info = infoOf(fi);
  if (info.isDir) return fail(Error(cat("read ", path, ": is a folder")));
  if (!info.isRegular) return fail(Error(cat("open ", path, ": not a regular file")));
  return InputFile(reinterpret_cast<std::intptr_t>(std::exchange(f.h, INVALID_HANDLE_VALUE)), path,
                   info);
}

Result<std::size_t> InputFile::read(char* into, std::size_t n) {
  DWORD got = 0;
  // ReadFile counts in 32 bits. Without the cap, a request for exactly 4 GiB would be cut to 0
  // bytes, and the empty read would look like the end of the file. Callers loop, so a shorter read
  // costs nothing but another call.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, std::size_t{1} << 30));
  if (!ReadFile(handleOf(handle_), into, want, &got, nullptr)) {
    return fail(sysError("read", path_, GetLastError()));
  }
  return static_cast<std::size_t>(got);
}

Status mkdirAll(const std::string& path, unsigned perm) {
  const std::wstring w = widenPath(path);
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
  PrivateAccess access(true);
  const std::wstring wc = widenPath(cleaned);
  if (!CreateDirectoryW(wc.c_str(), isPrivate(perm) ? access.attributes() : nullptr)) {
    const DWORD err = GetLastError();
    // Another process may have created it between the checks.
    attrs = GetFileAttributesW(wc.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return fail(sysError("mkdir", path, err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  const std::wstring w = widenPath(path);
  if (DeleteFileW(w.c_str())) return {};
  const DWORD err = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  return fail(sysError("remove", path, err));
}

namespace {

// An antivirus scan or the search indexer may hold a file for a moment, and a rename over it
// (or of it) fails meanwhile: tried again for about half a second before the failure counts.
bool moveFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
  constexpr int kAttempts = 10;
  constexpr DWORD kPauseMs = 50;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
    const DWORD err = GetLastError();
    const bool held =
        err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!held || attempt == kAttempts) {
      SetLastError(err);
      return false;
    }
    Sleep(kPauseMs);
  }
}

}  // namespace

Status renameReplace(const std::string& from, const std::string& to) {
  if (!moveFile(widenPath(from), widenPath(to),
                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Error(cat("rename ", from, " ", to, ": ", lastWindowsErrorText())));
  }
  return {};
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target in one step.
  if (!moveFile(widenPath(from), widenPath(to), MOVEFILE_WRITE_THROUGH)) {
    return fail(Error(cat("rename ", from, " ", to, ": ", lastWindowsErrorText())));
  }
  return {};
}

// The renames above write through: the move is on disk when they return.
Status syncDir(const std::string&) { return {}; }

Status chmodPath(const std::string& path, unsigned perm) {
  std::wstring w = widenPath(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(sysError("chmod", path, GetLastError()));
  PrivateAccess access((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0);
  ACL inherited{};
  PACL acl = &inherited;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (isPrivate(perm)) {
    acl = access.acl();
    if (!acl) return fail(sysError("chmod", path, ERROR_INVALID_ACL));
    what |= PROTECTED_DACL_SECURITY_INFORMATION;
  } else {
    // An empty list of its own, open to what the folder above gives.
    InitializeAcl(&inherited, sizeof inherited, ACL_REVISION);
    what |= UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  const DWORD err =
      SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, what, nullptr, nullptr, acl, nullptr);
  // A file system without access lists (FAT on a USB drive) has nothing to set.
  if (err == ERROR_SUCCESS || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION)
    return {};
  return fail(sysError("chmod", path, err));
}

Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix) {
  // Private from the start, as a POSIX temporary is made 0600: what it is given to hold may be
  // a secret before its mode is set.
  PrivateAccess access(false);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = winpath::join({dir, cat(prefix, randomNumber())});
    HANDLE h = CreateFileW(widenPath(name).c_str(), GENERIC_WRITE, kShareAll, access.attributes(),
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile{reinterpret_cast<std::intptr_t>(h), name};
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      return fail(sysError("open", name, err));
    }
  }
  return fail(Error(cat("createtemp ", winpath::join({dir, cat(prefix, "*")}),
                        ": too many names already taken")));
}

Status writeAll(TempFile& f, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile also counts in 32 bits, so large content goes out in pieces of at most 1 GiB: 3
    // GiB takes at least three calls.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handleOf(f.handle), bytes.data(), want, &n, nullptr)) {
      return fail(sysError("write", f.path, GetLastError()));
    }
    // Advances by what was actually written, which may be less than `want`.
    bytes.remove_prefix(n);
  }
  return {};
}

Status syncToDisk(TempFile& f) {
  // FlushFileBuffers needs a handle with write access, which createTempFile asked for.
  if (!FlushFileBuffers(handleOf(f.handle))) return fail(sysError("sync", f.path, GetLastError()));
  return {};
}

Status closeFile(TempFile& f) {
  // Cleared first, so a second call reports an invalid handle instead of closing one the system
  // may have given out again.
  const std::intptr_t handle = std::exchange(f.handle, -1);
  if (handle == -1) return fail(sysError("close", f.path, ERROR_INVALID_HANDLE));
  if (!CloseHandle(handleOf(handle))) return fail(sysError("close", f.path, GetLastError()));
  return {};
}

std::string getEnv(const std::string& name) {
  // The wide lookup keeps characters outside the ANSI code page, which a user's folder name may
  // contain.
  const wchar_t* v = _wgetenv(widen(name).c_str());
  return v ? narrow(v) : std::string();
}

namespace {

// What the last look at each network drive saw. Never freed: a look still waiting on a share
// that went away may outlive everything else in the process.
struct DriveLooks {
  struct Look {
    bool probing = false;
    bool answered = false;
    std::chrono::steady_clock::time_point at{};
  };
  std::mutex mu;
  std::condition_variable looked;
  Look drives[26];
};

bool networkDriveAnswers(wchar_t letter) {
  constexpr auto kLookAgainAfter = std::chrono::minutes(1);
  constexpr auto kMoment = std::chrono::milliseconds(300);
  static DriveLooks* const looks = new DriveLooks;
  DriveLooks::Look& d = looks->drives[letter - L'A'];
  std::unique_lock lock(looks->mu);
  const auto now = std::chrono::steady_clock::now();
  if (!d.probing && (d.at == decltype(d.at){} || now - d.at >= kLookAgainAfter)) {
    d.probing = true;
    // A share that went away can keep a look waiting for half a minute: the look runs on a
    // thread of its own, and the cycle goes on without the drive until it has answered.
    std::thread([&d, letter] {
      const wchar_t root[] = {letter, L':', L'\\', L'\0'};
      const bool ok = GetFileAttributesW(root) != INVALID_FILE_ATTRIBUTES;
      {
        std::lock_guard l(looks->mu);
        d = DriveLooks::Look{false, ok, std::chrono::steady_clock::now()};
      }
      looks->looked.notify_all();
    }).detach();
  }
  looks->looked.wait_for(lock, kMoment, [&] { return !d.probing; });
  return !d.probing && d.answered;
}

}  // namespace

bool volumeAnswers(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return true;
  const wchar_t letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(path[0])));
  if (letter < L'A' || letter > L'Z') return true;
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  switch (GetDriveTypeW(root)) {
    case DRIVE_NO_ROOT_DIR:
    case DRIVE_UNKNOWN:
      return false;
    case DRIVE_REMOTE:
      return networkDriveAnswers(letter);
    default:
      return true;  // an empty removable drive fails at once, with no dialog (prepareProcess)
  }
}

Result<std::string> homeDir() {
  // An empty value counts as unset, and no other source is tried.
  if (std::string h = getEnv("USERPROFILE"); !h.empty()) return h;
  return fail(Error("%userprofile% is not defined"));
}

}  // namespace grimtally
