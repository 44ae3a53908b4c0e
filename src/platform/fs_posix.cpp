// The file system on POSIX systems.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace grimtally {
namespace {

// The caller hands in the error code, so a value saved before a cleanup call or a chosen one such
// as EISDIR takes the same path as a fresh errno. EACCES and EPERM become NoPermission, everything
// else Other.
Error sysError(std::string_view op, std::string_view path, int err) {
  return Error(cat(op, " ", path, ": ", std::strerror(err)),
               err == EACCES || err == EPERM ? ErrorKind::NoPermission : ErrorKind::Other);
}

// Each thread seeds its own generator on its first call, so callers need no lock. Numbers can
// repeat; createTempFile relies on O_EXCL for a free name, not on this.
std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

std::int64_t nanos(const struct timespec& t) {
  // The seconds are widened before the multiplication, which would overflow a 32-bit time_t. 2 s
  // and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<std::int64_t>(st.st_size);
#if defined(__APPLE__)
  const struct timespec& m = st.st_mtimespec;
  const struct timespec& c = st.st_ctimespec;
#else
  const struct timespec& m = st.st_mtim;
  const struct timespec& c = st.st_ctim;
#endif
  info.modTimeNs = nanos(m);
  info.changeTimeNs = nanos(c);
  // For a FIFO, socket or device both flags are false.
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  // An inode number is unique only within its device, so a file is identified by device and
  // fileIndex together.
  info.fileIndex = static_cast<std::uint64_t>(st.st_ino);
  return info;
}

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Result<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return infoOf(st);
}

void InputFile::close() noexcept {
  // The handle is set to -1 before the close, so a second call does nothing and can't close a
  // descriptor that has since reused the number.
  if (handle_ >= 0) ::close(fdOf(std::exchange(handle_, -1)));
}

Result<InputFile> InputFile::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for ever. Regular files
  // ignore the flag, so their reads below are plain reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(sysError("stat", path, err));
  }
  FileInfo info = infoOf(st);
  if (!info.isRegular) {
    ::close(fd);
    // A folder fails where reading it would, as it always has.
    if (info.isDir) return fail(sysError("read", path, EISDIR));
    return fail(Error(cat("open ", path, ": not a regular file")));
  }
  // From here the InputFile holds the descriptor; the failing paths above had to close it
  // themselves.
  return InputFile(fd, path, info);
}

// Makes one successful read, which may give fewer than n bytes; 0 means end of file when n is not
// 0. A read interrupted by a signal is repeated.
Result<std::size_t> InputFile::read(char* into, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fdOf(handle_), into, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(sysError("read", path_, errno));
  }
}

Status mkdirAll(const std::string& path, unsigned perm) {
  struct stat st {};
  // A folder already there keeps its mode: perm goes only to folders made here. stat follows
  // links, so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  const std::string cleaned = nativepath::clean(path);
  const std::string parent = nativepath::dir(cleaned);
  // Parents are made first. With only /a present, /a/b/c recurses to /a/b, whose own call for /a
  // returns at once; then /a/b and /a/b/c are made. The tests end the recursion at a path with
  // nothing above it.
  if (parent != cleaned && parent != "." && parent != "/") {
    if (auto made = mkdirAll(parent, perm); !made) return made;
  }
  if (::mkdir(cleaned.c_str(), static_cast<mode_t>(perm)) != 0) {
    const int err = errno;
    // Another process may have created it between the checks.
    if (::stat(cleaned.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    // Systems differ in how unlink refuses a folder: EISDIR on Linux, EPERM in POSIX. rmdir
    // removes only an empty folder; if it fails too, unlink's error is the one reported.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
    }
    return fail(sysError("remove", path, err));
  }
  return {};
}

Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = nativepath::join({dir, cat(prefix, randomNumber())});
    // O_EXCL makes the check for an existing name and the creation one step, and 0600 keeps other
    // users out from the start. Only EEXIST leads to another number.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    if (errno != EEXIST) return fail(sysError("open", name, errno));
  }
  return fail(Error(cat("createtemp ", nativepath::join({dir, cat(prefix, "*")}),
                        ": too many names already taken")));
}

Status writeAll(TempFile& f, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fdOf(f.handle), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", f.path, errno));
    }
    // write may take only part: if it takes 6 of 10 bytes, the next round offers the last 4. After
    // a failure the file may hold the earlier part.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Needs the handle still open, so it has to run before closeFile.
Status syncToDisk(TempFile& f) {
  if (::fsync(fdOf(f.handle)) != 0) return fail(sysError("sync", f.path, errno));
  return {};
}

Status closeFile(TempFile& f) {
  // Cleared before closing, so a second closeFile reports EBADF instead of closing a descriptor
  // opened since.
  const std::intptr_t handle = std::exchange(f.handle, -1);
  if (handle < 0) return fail(sysError("close", f.path, EBADF));
  // After close the descriptor is gone even on EINTR, so it is never retried.
  if (::close(fdOf(handle)) != 0) return fail(sysError("close", f.path, errno));
  return {};
}

// Unlike the mode given to mkdir or open, this one is not reduced by the umask.
Status chmodPath(const std::string& path, unsigned perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    return fail(sysError("chmod", path, errno));
  }
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
  // An existing target is replaced in one step, so another process opening it finds the old file
  // or the new one. Both paths must be on the same file system.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error(cat("rename ", from, " ", to, ": ", std::strerror(errno))));
  }
  return {};
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // A hard link refuses an existing name in one step; a file system without links falls
  // back to a check before the rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
    return {};
  }
  int err = errno;
  if (err != EEXIST) {
    struct stat st {};
    // lstat also sees a dangling link as a taken name. Only ENOENT counts as free; any other
    // outcome is reported as EEXIST.
    if (::lstat(to.c_str(), &st) != 0 && errno == ENOENT) return renameReplace(from, to);
    err = EEXIST;
  }
  return fail(Error(cat("rename ", from, " ", to, ": ", std::strerror(err))));
}

Status syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("sync", dir, errno));
  // Flushing the folder puts its entries on disk, such as a name just renamed; syncToDisk covers
  // only a file's contents.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems have nothing to flush for a folder and say so.
  if (err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP) err = 0;
  if (err != 0) return fail(sysError("sync", dir, err));
  return {};
}

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable and an empty one both give "", which homeDir treats alike.
  return v ? std::string(v) : std::string();
}

bool volumeAnswers(const std::string&) { return true; }

Result<std::string> homeDir() {
  if (std::string h = getEnv("HOME"); !h.empty()) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
  // getpwuid_r returns 0 with a null res when the user has no entry, so both are checked. pw_dir
  // points into buf and is copied before buf goes away.
  if (rc == 0 && res && res->pw_dir && *res->pw_dir) return std::string(res->pw_dir);
  return fail(Error("$HOME is not defined"));
}

}  // namespace grimtally
