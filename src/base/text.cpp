#include "base/text.h"

#include <utf8proc.h>

namespace grimtally {

char32_t decodeRune(std::string_view s, std::size_t& i) {
  utf8proc_int32_t cp = -1;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (len <= 0 || cp < 0) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return static_cast<char32_t>(cp);
}

void appendRune(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // Most texts begin and end with a plain ASCII letter: nothing to trim, nothing to decode.
  auto asciiSolid = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
  if (s.empty() || (asciiSolid(static_cast<unsigned char>(s.front())) &&
                    asciiSolid(static_cast<unsigned char>(s.back())))) {
    return s;
  }
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!isUnicodeSpace(decodeRune(s, j))) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    std::size_t j = k;
    char32_t c = decodeRune(s, j);
    if (j != e) {  // not one whole sequence: the last byte stands alone
      k = e - 1;
      j = k;
      c = decodeRune(s, j);
    }
    if (!isUnicodeSpace(c)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

namespace {

template <typename Map>
std::string mapRunes(std::string_view s, Map map, char (*ascii)(char)) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(ascii(static_cast<char>(c)));
      ++i;
      continue;
    }
    appendRune(out, map(decodeRune(s, i)));
  }
  return out;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string toLower(std::string_view s) {
  return mapRunes(
      s, [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); },
      asciiLower);
}

std::string toUpper(std::string_view s) {
  return mapRunes(
      s, [](char32_t c) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))); },
      asciiUpper);
}

std::string trimLower(std::string_view s) { return toLower(trimSpace(s)); }
std::string trimUpper(std::string_view s) { return toUpper(trimSpace(s)); }

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    decodeRune(s, i);
    ++n;
  }
  return n;
}

std::string firstRunes(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) appendRune(out, decodeRune(s, i));
  return out;
}

bool equalFoldLower(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace grimtally
