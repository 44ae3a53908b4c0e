#pragma once
// The bytes of one SavedVariables file as the reader sees them: a window that moves forward
// through the file, each piece hashed as it is read. The reader lexes from the same window,
// so the hash is always of exactly the bytes that were parsed, and no copy of the whole file
// is ever made.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/sha256.h"

namespace grimtally {

// A window of this size holds every record of the generated files many times over and stays
// in the cache's reach; docs/performance.md has the measurements that chose it.
inline constexpr std::size_t kTextWindowBytes = std::size_t{1} << 22;

class TextWindow {
 public:
  // A whole text already in memory: one window, at the end from the start. Its hash is taken
  // only when asked for.
  explicit TextWindow(std::string_view whole);
  // A file read through a window of `capacity` bytes, grown only for a piece of text that the
  // reader needs whole and that is longer (a token, one record). More than `maxBytes` in all
  // fails as readFile fails. `hashed` false leaves out the hash (a reader that needs none).
  static Result<TextWindow> open(const std::string& path, std::size_t maxBytes,
                                 std::size_t capacity = kTextWindowBytes, bool hashed = true);
  // A text in memory read the way a file is, through a window of `capacity` bytes: what tests
  // and fuzzing use to read a text across every window boundary.
  static TextWindow overText(std::string_view text, std::size_t capacity);
  TextWindow(TextWindow&&) noexcept;
  TextWindow& operator=(TextWindow&&) noexcept;
  ~TextWindow();

  std::string_view bytes() const { return {data_, size_}; }
  std::int64_t base() const { return base_; }  // the file offset of bytes()[0]
  bool atEnd() const { return atEnd_; }        // the window holds the file's last byte
  // What the file looked like when it was opened.
  const FileInfo& info() const { return info_; }

  // Drops the bytes before index `keep` and reads on. False when nothing new came: the file
  // has ended.
  Result<bool> advance(std::size_t keep);
  // Reads (and hashes) the rest of the file: the SHA-256 of every byte as 64 hex characters.
  Result<std::string> finish();

  // Line and column of a file offset in the window or before it, for a fault's position.
  TextPosition positionOf(std::int64_t offset) const;

 private:
  TextWindow() = default;
  Result<bool> fill();

  std::string_view whole_;   // the text of the in-memory form
  std::string_view source_;  // what overText still has to give
  std::unique_ptr<InputFile> file_;
  std::unique_ptr<Sha256Stream> sha_;
  LargeBuffer buf_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::int64_t base_ = 0;
  std::size_t maxBytes_ = 0;
  std::string path_;
  FileInfo info_;
  bool atEnd_ = true;
  bool hashed_ = true;
  // Lines before the window: their count, and the file offset where the last one began.
  std::int64_t linesBefore_ = 0;
  std::int64_t lineStartBefore_ = 0;
};

}  // namespace grimtally
