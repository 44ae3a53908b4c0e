/*
 * Builds JSON text in one growing buffer, from strings and from calls that open, fill and close
 * containers. A scan measures how much of a string can be copied untouched, and the escaper
 * alternates such copies with single escapes until the string ends. Values, keys and opening
 * brackets first pass through beforeValue, which places commas and line breaks from a stack of one
 * flag per open container. The caller must pair each begin with its end and follow each key with
 * one value.
 */
#include "base/json_writer.h"

#include <array>
#include <charconv>

namespace grimtally {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that leave the plain copy loop: control characters, the escaped ASCII, non-ASCII.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // DEL (0x7F) is not in the set, so it is copied as it is.
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t validSequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a smaller second byte would be overlong; after ED a larger one would be a surrogate
    // (ED A0 80 is U+D800).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return n >= 3 && cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 90 80 80 is U+10000, the first four-byte code point, and F4 8F BF BF is U+10FFFF, the
    // last.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return n >= 4 && cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::size_t jsonPlainPrefix(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) break;
    // Two-byte sequences (Latin, Greek, Cyrillic letters) are most of the non-ASCII text.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n &&
        (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    // A length of 3 proves that both following bytes exist before they are read; the FE mask drops
    // the lowest bit, so A8 and A9 match in one comparison.
    const std::size_t len = validSequence(s, i);
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) break JavaScript string literals.
    if (len == 0 || (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8))
      break;
    i += len;
  }
  return i;
}

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0;;) {
    const std::size_t plain = jsonPlainPrefix(s.substr(i));
    out.append(s.data() + i, plain);
    i += plain;
    if (i == s.size()) break;
    // The scan stopped here, so this is an ASCII byte to escape, the start of U+2028 or U+2029, or
    // an invalid byte.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x80) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else if (validSequence(s, i) == 3) {
          out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
          i += 3;
          continue;
        } else {
          // Only one byte is consumed, so a text cut off after E2 80 gives two replacements.
          out.append("\\ufffd");
        }
    }
    ++i;
  }
  out.push_back('"');
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(hasItems_.size() * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItems_.empty()) {
    if (hasItems_.back()) out_.push_back(',');
    hasItems_.back() = true;
    if (indent_) newline();
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  // The flag is pushed after beforeValue, so the comma is decided by the enclosing container.
  out_.push_back('{');
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  // Needs an open container. An empty one closes on the same line, as {} or [].
  bool had = hasItems_.back();
  // Popped before the line break, so the bracket lines up with the parent's level.
  hasItems_.pop_back();
  if (indent_ && had) newline();
  out_.push_back(bracket);
  return *this;
}

JsonWriter& JsonWriter::endObject() { return close('}'); }

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  // Makes the next beforeValue write nothing, as the member's comma is already placed.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

// The text is neither checked nor re-indented, so it must be one complete JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace grimtally
