#include "parser/text_window.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "base/strings.h"

namespace grimtally {

namespace {

// Sixteen bytes per step, every byte the window lets go of counted once: each lane keeps
// its own count (a match is -1, subtracted), summed before a lane could overflow. The
// baseline x86-64 has no bit-count instruction, and the library's count cost 6 % of
// read + ParseSavedVariables.
std::int64_t countLineFeeds(const char* p, std::size_t n) {
  std::int64_t lines = 0;
  const char* e = p + n;
#if defined(__SSE2__) || defined(_M_X64)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (e - p >= 16) {
    __m128i lanes = zero;
    for (int k = 0; k < 255 && e - p >= 16; ++k, p += 16) {
      __m128i x;
      std::memcpy(&x, p, sizeof x);
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(x, lf));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    lines += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
  }
#endif
  for (; p < e; ++p) lines += *p == '\n';
  return lines;
}

// Just past the last line feed of [p, p + n), or nullptr.
const char* afterLastLineFeed(const char* p, std::size_t n) {
  for (const char* q = p + n; q > p; --q) {
    if (q[-1] == '\n') return q;
  }
  return nullptr;
}

}  // namespace

TextWindow::TextWindow(std::string_view whole)
    : whole_(whole), data_(whole.data()), size_(whole.size()) {}

TextWindow::TextWindow(TextWindow&&) noexcept = default;
TextWindow& TextWindow::operator=(TextWindow&&) noexcept = default;
TextWindow::~TextWindow() = default;

Result<TextWindow> TextWindow::open(const std::string& path, std::size_t maxBytes,
                                    std::size_t capacity, bool hashed) {
  auto file = InputFile::open(path);
  if (!file) return fail(file.error());
  if (static_cast<std::uint64_t>(file->info().size) > maxBytes)
    return fail(Error(cat("read ", path, ": file larger than ", maxBytes, " bytes")));
  TextWindow w;
  w.info_ = file->info();
  w.file_ = std::make_unique<InputFile>(std::move(*file));
  w.hashed_ = hashed;
  if (hashed) w.sha_ = std::make_unique<Sha256Stream>();
  w.maxBytes_ = maxBytes;
  w.path_ = path;
  w.atEnd_ = false;
  // A small file takes no more room than it needs (one spare byte to see its end at once).
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(w.info_.size, 0));
  w.buf_ = LargeBuffer(std::max<std::size_t>(std::min(capacity, size + 1), 4096));
  w.data_ = w.buf_.data();
  if (auto got = w.fill(); !got) return fail(got.error());
  return w;
}

TextWindow TextWindow::overText(std::string_view text, std::size_t capacity) {
  TextWindow w;
  w.source_ = text;
  w.sha_ = std::make_unique<Sha256Stream>();
  w.maxBytes_ = text.size();
  w.atEnd_ = false;
  w.buf_ = LargeBuffer(std::max<std::size_t>(capacity, 1));
  w.data_ = w.buf_.data();
  (void)w.fill();  // reading memory does not fail
  return w;
}

// Reads until the buffer is full or the file ends, hashing what comes.
Result<bool> TextWindow::fill() {
  bool any = false;
  while (!atEnd_ && size_ < buf_.capacity()) {
    Result<std::size_t> got = std::size_t{0};
    if (file_) {
      got = file_->read(buf_.data() + size_, buf_.capacity() - size_);
    } else {
      const std::size_t n = std::min(source_.size(), buf_.capacity() - size_);
      std::memcpy(buf_.data() + size_, source_.data(), n);
      source_.remove_prefix(n);
      got = n;
    }
    if (!got) return fail(got.error());
    if (*got == 0) {
      atEnd_ = true;
      break;
    }
    if (sha_) sha_->update(std::string_view(buf_.data() + size_, *got));
    size_ += *got;
    any = true;
    if (static_cast<std::uint64_t>(base_) + size_ > maxBytes_)  // it grew while read
      return fail(Error(cat("read ", path_, ": file larger than ", maxBytes_, " bytes")));
  }
  return any;
}

Result<bool> TextWindow::advance(std::size_t keep) {
  if (atEnd_) return false;
  keep = std::min(keep, size_);
  const std::size_t kept = size_ - keep;
  linesBefore_ += countLineFeeds(data_, keep);
  if (const char* line = afterLastLineFeed(data_, keep)) lineStartBefore_ = base_ + (line - data_);
  if (kept > buf_.capacity() / 2) {
    // What must stay whole is more than half the room: the room doubles, so the reads that
    // follow bring at least as much as they keep.
    LargeBuffer bigger(buf_.capacity() * 2);
    std::memcpy(bigger.data(), data_ + keep, kept);
    buf_ = std::move(bigger);
  } else if (keep > 0) {
    std::memmove(buf_.data(), data_ + keep, kept);
  }
  data_ = buf_.data();
  base_ += static_cast<std::int64_t>(keep);
  size_ = kept;
  return fill();
}

Result<std::string> TextWindow::finish() {
  if (buf_.capacity() == 0) return sha256Hex(whole_);
  while (!atEnd_) {
    if (auto got = advance(size_); !got) return fail(got.error());
  }
  if (!sha_) return std::string();
  return hexPrefix(sha_->finish(), 32);
}

TextPosition TextWindow::positionOf(std::int64_t offset) const {
  if (buf_.capacity() == 0) return positionIn(whole_, offset);
  const std::int64_t at = std::clamp<std::int64_t>(offset - base_, 0, size_);
  const auto n = static_cast<std::size_t>(at);
  std::int64_t lineStart = lineStartBefore_;
  if (const char* line = afterLastLineFeed(data_, n)) lineStart = base_ + (line - data_);
  return {base_ + at, linesBefore_ + countLineFeeds(data_, n) + 1, base_ + at - lineStart + 1};
}

}  // namespace grimtally
