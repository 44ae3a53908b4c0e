// File hashing on Windows: the file is opened with full sharing, so the game can replace it
// while it is hashed, and read through one buffer.
#include <windows.h>

#include <vector>

#include "base/strings.h"
#include "platform/file_hash.h"
#include "platform/sha256_stream.h"
#include "platform/wide.h"

namespace grimtally {

namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

Result<HANDLE> openForReading(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(cat("open ", path, ": ", lastWindowsErrorText()));
  return h;
}

// Feeds the file to `piece` one buffer at a time, at most `limit` bytes.
template <typename Piece>
Status eachPiece(const std::string& path, std::size_t bufferSize, bool once, Piece piece) {
  auto opened = openForReading(path);
  if (!opened) return fail(opened.error());
  Handle f{*opened};
  std::vector<char> buf(bufferSize);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      // A folder opens but does not read.
      return fail(cat("read ", path, ": ", lastWindowsErrorText()));
    }
    if (n == 0) return {};
    piece(std::string_view(buf.data(), n));
    if (once) return {};
  }
}

}  // namespace

Result<std::string> sha256FileHex(const std::string& path) {
  Sha256Stream s;
  // Large enough that the read calls cost little, small enough to stay in the cache.
  if (auto st = eachPiece(path, 1 << 20, false, [&](std::string_view b) { s.update(b); }); !st) {
    return fail(st.error());
  }
  return hexPrefix(s.finish(), 32);
}

Status checkFileReadable(const std::string& path) {
  return eachPiece(path, 4096, true, [](std::string_view) {});
}

}  // namespace grimtally
