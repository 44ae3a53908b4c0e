// What every platform's file system shares, built on the pieces of fs_posix.cpp or
// fs_windows.cpp.
#include "platform/fs.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "platform/glob.h"
#include "platform/paths.h"
#include "platform/sha256.h"

namespace grimtally {

InputFile::InputFile(std::intptr_t handle, std::string path, FileInfo info)
    : handle_(handle), path_(std::move(path)), info_(info) {}

InputFile::InputFile(InputFile&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)), info_(o.info_) {}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
    info_ = o.info_;
  }
  return *this;
}

InputFile::~InputFile() { close(); }

namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

Error tooLarge(const std::string& path, std::size_t maxBytes) {
  return Error(cat("read ", path, ": file larger than ", maxBytes, " bytes"));
}

// A name createTempFile gives for kTempPrefix: the prefix and a decimal 32-bit number.
bool isOurTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  return !name.empty() && name.size() <= 10 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<InputFile> openWithin(const std::string& path, std::size_t maxBytes) {
  auto file = InputFile::open(path);
  if (!file) return fail(file.error());
  if (static_cast<std::uint64_t>(file->info().size) > maxBytes) {
    return fail(tooLarge(path, maxBytes));
  }
  return file;
}

}  // namespace

Result<LargeBuffer> readFile(const std::string& path, std::size_t maxBytes) {
  auto file = openWithin(path, maxBytes);
  if (!file) return fail(file.error());
  const auto size = static_cast<std::size_t>(file->info().size);
  // Sized from the look at the open file, one spare byte to see the end at once; a file that
  // grows while it is read (or reports no size, as /proc's do) grows the buffer up to the limit.
  std::size_t room = std::min<std::size_t>(size > 0 ? size + 1 : 65536, maxBytes + 1);
  LargeBuffer buf(room);
  std::size_t len = 0;
  for (;;) {
    if (len == room) {
      if (len > maxBytes) return fail(tooLarge(path, maxBytes));
      room = std::min(room * 2, maxBytes + 1);
      LargeBuffer bigger(room);
      std::memcpy(bigger.data(), buf.data(), len);
      buf = std::move(bigger);
    }
    auto got = file->read(buf.data() + len, room - len);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    len += *got;
  }
  buf.setSize(len);
  return buf;
}

Result<std::string> sha256FileHex(const std::string& path, std::size_t maxBytes) {
  auto file = openWithin(path, maxBytes);
  if (!file) return fail(file.error());
  // Large enough that the read calls cost little, small enough to stay in the cache. Aligned
  // to 64 bytes (allocateLarge), as the kernel's copy wants it on some CPUs: a read into a
  // buffer at 8 or 16 mod 32 has been seen at a fifth of the speed, which the unchanged
  // cycle's CPU would carry.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  LargeBuffer buf(kPiece);
  Sha256Stream sha;
  std::size_t total = 0;
  for (;;) {
    auto got = file->read(buf.data(), kPiece);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    total += *got;
    if (total > maxBytes) return fail(tooLarge(path, maxBytes));  // it grew while hashed
    sha.update(std::string_view(buf.data(), *got));
  }
  return hexPrefix(sha.finish(), 32);
}

Status checkFileReadable(const std::string& path, std::size_t maxBytes) {
  auto file = openWithin(path, maxBytes);
  if (!file) return fail(file.error());
  char first[4096];
  if (auto got = file->read(first, sizeof first); !got) return fail(got.error());
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned perm) {
  const std::string dir = nativepath::dir(path);
  if (auto made = mkdirAll(dir, 0755); !made) return made;

  auto tmp = createTempFile(dir, kTempPrefix);
  if (!tmp) return fail(tmp.error());
  bool keepTemp = false;
  struct RemoveUnlessKept {
    const std::string& name;
    const bool& keep;
    ~RemoveUnlessKept() {
      if (!keep) (void)removeFile(name);
    }
  } cleanup{tmp->path, keepTemp};

  if (auto st = writeAll(*tmp, bytes); !st) {
    (void)closeFile(*tmp);
    return st;
  }
  if (auto st = syncToDisk(*tmp); !st) {
    (void)closeFile(*tmp);
    return st;
  }
  if (auto st = closeFile(*tmp); !st) return st;
  (void)chmodPath(tmp->path, perm);

  Status renamed = renameReplace(tmp->path, path);
  if (!renamed) {
    // Some platforms refuse to rename over an existing file.
    const bool targetGone = static_cast<bool>(removeFile(path));
    renamed = renameReplace(tmp->path, path);
    // With the old target gone, the temporary is the only copy of the new content.
    keepTemp = renamed.has_value() || targetGone;
    if (!renamed) return renamed;
  }
  keepTemp = true;
  // The rename is an entry of the folder: until the folder is flushed too, a power cut may
  // bring back the old file although the new one was committed.
  return syncDir(dir);
}

void removeStaleTempFiles(const std::string& dir, std::chrono::seconds idle) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(now - idle).count();
  for (const std::string& path : expandWildcard(dir, "")) {
    if (!isOurTempName(nativepath::base(path))) continue;
    auto info = statFile(path);
    if (info && info->isRegular && info->modTimeNs < cutoff) (void)removeFile(path);
  }
}

}  // namespace grimtally
