#pragma once
// Our own JSON writer, the one place JSON text is made: the canonical encoding that the
// service's digests depend on (members in the order written, HTML-safe escapes, U+FFFD for
// invalid UTF-8). JsonWriter keeps track of the structure itself and has an indented form
// (config.json, grimtally-inspect); JsonSink and JsonObject are the compact form the record
// encodings use.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/inline.h"

namespace grimtally {

class JsonWriter {
 public:
  // indent > 0 writes each member and element on its own line, `indent` spaces a level.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A value given as JSON text already, such as a record's canonical encoding.
  JsonWriter& raw(std::string_view json);

  // Convenience for object members.
  JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, std::int64_t v) { return key(k).integer(v); }
  JsonWriter& member(std::string_view k, bool v) { return key(k).boolean(v); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void beforeValue();
  JsonWriter& close(char bracket);
  void newline();
  std::string out_;
  // Per open container: whether it already holds an element.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
  int indent_;
};

namespace json_detail {

template <std::size_t N>
inline std::uint64_t load(const char* p) {
  std::conditional_t<N == 8, std::uint64_t, std::uint32_t> v;
  std::memcpy(&v, p, N);
  return v;
}

template <std::size_t N>
inline void store(char* p, std::uint64_t v) {
  const auto w = static_cast<std::conditional_t<N == 8, std::uint64_t, std::uint32_t>>(v);
  std::memcpy(p, &w, N);
}

// Whether none of the eight bytes of `x` needs an escape: each is ASCII and neither a
// control character nor one of " & < > and the backslash. A test marks a byte by its top
// bit; a borrow can mark bytes only above one the test truly marks, so "any byte marked" is
// exact.
constexpr bool plainWord(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101, high = ones * 0x80;
  auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & high; };
  const std::uint64_t marked = ((x | ((x - ones * 0x20) & ~x)) & high)      // >= 0x80 or < 0x20
                               | zeroByte((x | ones * 0x04) ^ ones * 0x26)  // " or &
                               | zeroByte((x | ones * 0x02) ^ ones * 0x3E)  // < or >
                               | zeroByte(x ^ ones * 0x5C);                 // backslash
  return marked == 0;
}

}  // namespace json_detail

// Writes `s` as a string literal at `dst`, which has room for 18 bytes, when it is at most
// 16 bytes of text that needs no escape, and returns the bytes written; 0 otherwise. Words
// loaded from both ends (overlapping) test and copy the text at once, without a call.
GRIMTALLY_ALWAYS_INLINE std::size_t putShortPlainJsonString(char* dst, std::string_view s) {
  using namespace json_detail;
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    if (n > 16) return 0;
    const std::uint64_t a = load<8>(p), b = load<8>(p + n - 8);
    if (!plainWord(a) || !plainWord(b)) return 0;
    store<8>(dst + 1, a);
    store<8>(dst + 1 + n - 8, b);
  } else if (n >= 4) {
    const std::uint64_t a = load<4>(p), b = load<4>(p + n - 4);
    if (!plainWord(a | b << 32)) return 0;
    store<4>(dst + 1, a);
    store<4>(dst + 1 + n - 4, b);
  } else if (n > 0) {
    // The first, middle and last byte are all of one to three, with plain filler.
    const char first = p[0], mid = p[n / 2], last = p[n - 1];
    auto u = [](char c) { return std::uint64_t{static_cast<unsigned char>(c)}; };
    if (!plainWord(0x2020202020000000 | u(first) | u(mid) << 8 | u(last) << 16)) return 0;
    dst[1] = first;
    dst[1 + n / 2] = mid;
    dst[n] = last;
  }
  dst[0] = '"';
  dst[n + 1] = '"';
  return n + 2;
}

// Appends `s` as a JSON string literal with the canonical escapes.
void appendJsonString(std::string& out, std::string_view s);
// The length of the longest start of `s` that appendJsonString copies byte for byte, so a
// caller with a plain text can copy it (between quotes) itself.
std::size_t jsonPlainPrefix(std::string_view s);

// The compact form for texts written by the hundred thousand (the records' canonical
// encodings, behind bench/run.sh's Delta and Single pass figures): the bytes gather in a small
// buffer that goes into the output with one append when it fills or the text ends, as appends
// of a few bytes each would cost more than the bytes themselves. The caller writes the
// structure; nested objects write into the same buffer.
class JsonSink {
 public:
  explicit JsonSink(std::string& out) : out_(out) {}
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;

  // Puts what is gathered into the output; every text must end with it.
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }
  GRIMTALLY_ALWAYS_INLINE void put(char c) {
    need(1);
    buf_[n_++] = c;
  }
  GRIMTALLY_ALWAYS_INLINE void put(std::string_view s) {
    if (s.size() > sizeof buf_) {
      flush();
      out_.append(s);
      return;
    }
    if (s.empty()) return;  // an empty view may carry no pointer at all
    need(s.size());
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  GRIMTALLY_ALWAYS_INLINE void integer(std::int64_t v) {
    need(20);
    // Most numbers of a record (counts, brackets, seconds) have one or two digits.
    if (v >= 0 && v < 100) {
      if (v >= 10) buf_[n_++] = static_cast<char>('0' + v / 10);
      buf_[n_++] = static_cast<char>('0' + v % 10);
      return;
    }
    n_ = static_cast<std::size_t>(std::to_chars(buf_ + n_, buf_ + sizeof buf_, v).ptr - buf_);
  }
  // Most texts need no escape and are copied here; the others take the full escaper.
  GRIMTALLY_ALWAYS_INLINE void string(std::string_view v) {
    need(18);
    if (const std::size_t put = putShortPlainJsonString(buf_ + n_, v)) {
      n_ += put;
      return;
    }
    longString(v);
  }

 private:
  void longString(std::string_view v) {
    if (v.size() + 2 <= sizeof buf_ && jsonPlainPrefix(v) == v.size()) {
      need(v.size() + 2);
      buf_[n_++] = '"';
      if (!v.empty()) std::memcpy(buf_ + n_, v.data(), v.size());
      n_ += v.size();
      buf_[n_++] = '"';
      return;
    }
    flush();
    appendJsonString(out_, v);
  }
  // Room for `len` more bytes in the buffer.
  GRIMTALLY_ALWAYS_INLINE void need(std::size_t len) {
    if (n_ + len > sizeof buf_) flush();
  }
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[512];
};

// The members of one object written to a JsonSink, with the presence rules of the records:
// always written, left out when empty (Omit), null when unset, left out when unset.
struct JsonObject {
  JsonSink& out;
  bool first = true;

  explicit JsonObject(JsonSink& o) : out(o) { out.put('{'); }
  void close() { out.put('}'); }
  GRIMTALLY_ALWAYS_INLINE void put(char c) { out.put(c); }
  GRIMTALLY_ALWAYS_INLINE void put(std::string_view s) { out.put(s); }

  GRIMTALLY_ALWAYS_INLINE void key(std::string_view k) {
    if (!first) put(',');
    first = false;
    put('"');
    put(k);  // keys are plain ASCII names
    put("\":");
  }
  GRIMTALLY_ALWAYS_INLINE void integer(std::int64_t v) { out.integer(v); }
  void boolean(bool v) { put(v ? std::string_view("true") : std::string_view("false")); }
  GRIMTALLY_ALWAYS_INLINE void string(std::string_view v) { out.string(v); }

  // always-written; inlined, so a key's length is a constant and its copy a few moves
  GRIMTALLY_ALWAYS_INLINE void str(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  GRIMTALLY_ALWAYS_INLINE void num(std::string_view k, std::int64_t v) {
    key(k);
    integer(v);
  }
  void flag(std::string_view k, bool v) {
    key(k);
    boolean(v);
  }
  // omit-empty
  GRIMTALLY_ALWAYS_INLINE void strOmit(std::string_view k, std::string_view v) {
    if (!v.empty()) str(k, v);
  }
  GRIMTALLY_ALWAYS_INLINE void numOmit(std::string_view k, std::int64_t v) {
    if (v != 0) num(k, v);
  }
  void flagOmit(std::string_view k, bool v) {
    if (v) flag(k, v);
  }
  // null-when-unset
  template <typename T>
  void nullable(std::string_view k, const std::optional<T>& v) {
    key(k);
    if (!v) {
      put("null");
    } else if constexpr (std::is_same_v<T, bool>) {
      boolean(*v);
    } else {
      integer(*v);
    }
  }
  // omit-when-unset
  template <typename T>
  void optOmit(std::string_view k, const std::optional<T>& v) {
    if (v) nullable(k, v);
  }
};

}  // namespace grimtally
