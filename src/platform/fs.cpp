#include "platform/fs.h"

#include <algorithm>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/strings.h"

namespace grimtally {
namespace {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error(cat(op, " ", path, ": ", std::strerror(err)));
}

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// Reads the whole file into a buffer sized from fstat, growing only if the file grew.
// `grow(buf, n)` makes room for n bytes and keeps what is there.
template <typename Buffer, typename Grow>
Result<Buffer> readWhole(const std::string& path, Grow grow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::size_t cap = 65536;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    cap = static_cast<std::size_t>(st.st_size) + 1;  // one spare byte sees the end at once
  }
  Buffer out;
  std::size_t len = 0, room = 0;
  for (;;) {
    if (len == room) {
      room = std::max(cap, room * 2);
      grow(out, len, room);
    }
    ssize_t n = ::read(fd, out.data() + len, room - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  grow(out, len, len);
  ::close(fd);
  return out;
}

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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  FileInfo info;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.modTimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  info.isDir = S_ISDIR(st.st_mode);
  return info;
}

Status mkdirAll(const std::string& path, unsigned perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::string cleaned = cleanPath(path);
  std::string parent = parentDir(cleaned);
  if (parent != cleaned && parent != "." && parent != "/") {
    if (auto st2 = mkdirAll(parent, perm); !st2) return st2;
  }
  if (::mkdir(cleaned.c_str(), static_cast<mode_t>(perm)) != 0) {
    int err = errno;
    // Another process may have created it between the checks.
    if (::stat(cleaned.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
    }
    return fail(sysError("remove", path, err));
  }
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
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
    if (::lstat(to.c_str(), &st) != 0 && errno == ENOENT) return renameReplace(from, to);
    err = EEXIST;
  }
  return fail(Error(cat("rename ", from, " ", to, ": ", std::strerror(err))));
}

Status chmodPath(const std::string& path, unsigned perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    return fail(sysError("chmod", path, errno));
  }
  return {};
}

Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = joinPath(dir, cat(prefix, randomNumber()));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    if (errno != EEXIST) return fail(sysError("open", name, errno));
  }
  return fail(
      Error(cat("createtemp ", joinPath(dir, cat(prefix, "*")), ": too many names already taken")));
}

Status writeAll(TempFile& f, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", f.path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status syncToDisk(TempFile& f) {
  if (::fsync(f.fd) != 0) return fail(sysError("sync", f.path, errno));
  return {};
}

Status closeFile(TempFile& f) {
  int fd = f.fd;
  f.fd = -1;
  if (fd < 0) return fail(sysError("close", f.path, EBADF));
  // After close the descriptor is gone even on EINTR, so it is never retried.
  if (::close(fd) != 0) return fail(sysError("close", f.path, errno));
  return {};
}

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

Result<std::string> homeDir() {
#ifdef _WIN32
  if (std::string h = getEnv("USERPROFILE"); !h.empty()) return h;
  return fail(Error("%userprofile% is not defined"));
#else
  if (std::string h = getEnv("HOME"); !h.empty()) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
  if (rc == 0 && res && res->pw_dir && *res->pw_dir) return std::string(res->pw_dir);
  return fail(Error("$HOME is not defined"));
#endif
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(cat(a, "/", b));
}

std::string parentDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace grimtally
