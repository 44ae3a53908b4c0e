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

// Appends `s` as a JSON string literal with the canonical escapes.
void appendJsonString(std::string& out, std::string_view s);
// The length of the longest start of `s` that appendJsonString copies byte for byte, so a
// caller with a plain text can copy it (between quotes) itself.
std::size_t jsonPlainPrefix(std::string_view s);

// The compact form for texts written by the hundred thousand (the records' canonical
// encodings, made as each record is read): the bytes gather in a small buffer that goes into
// the output with one append when it fills or the text ends, as appends of a few bytes each
// would cost more than the bytes themselves (read + ParseSavedVariables 9 % slower and 20 %
// more instructions without it). The caller writes the structure; nested objects write into
// the same buffer.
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
  void string(std::string_view v) {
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

 private:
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
