/*
 * Decodes, trims, case-maps, counts and cuts UTF-8 text, handling most ASCII bytes without a call
 * to utf8proc. Other bytes go through decodeRune, which moves the caller's index forward and turns
 * each undecodable byte into U+FFFD, so the loops built on it reach the end on malformed input
 * too. Functions that return a string_view point into the caller's text, which must outlive the
 * result; the case-mapping ones build a new string.
 */
#include "base/text.h"

#include <utf8proc.h>

#include "base/ascii.h"

namespace grimtally {

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

namespace {

// White space beyond ASCII starts with one of these bytes (U+0085 and U+00A0 with C2,
// U+1680 with E1, U+2000..U+205F with E2, U+3000 with E3) ...
bool mayStartSpace(unsigned char c) { return c == 0xC2 || (c >= 0xE1 && c <= 0xE3); }

// ... and ends with one of these.
bool mayEndSpace(unsigned char c) {
  // This filter must cover the last byte of each non-ASCII code point that isUnicodeSpace accepts,
  // or trimming stops early: U+2003 ends in 83, U+205F in 9F and U+202F in AF.
  return (c >= 0x80 && c <= 0x8A) || c == 0x9F || c == 0xA0 || c == 0xA8 || c == 0xA9 || c == 0xAF;
}

}  // namespace

char32_t decodeRune(std::string_view s, std::size_t& i) {
  utf8proc_int32_t cp = -1;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // An error moves on by one byte only, so a cut-off E2 80 gives two U+FFFD. The index must be
  // below s.size() on entry, as an empty rest also counts as an error and would push it past the
  // end.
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
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view detail::trimSpaceSlow(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!ascii::isSpace(static_cast<char>(c))) break;
      ++b;
      continue;
    }
    if (!mayStartSpace(c)) break;
    std::size_t j = b;
    if (!isUnicodeSpace(decodeRune(s, j))) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    const unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!ascii::isSpace(static_cast<char>(c))) break;
      --e;
      continue;
    }
    if (!mayEndSpace(c)) break;
    // Step back to the start of the last code point.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    // For a text ending in E2 80 83, k lands on E2 and j comes back equal to e, so all three bytes
    // go at once.
    std::size_t j = k;
    char32_t cp = decodeRune(s, j);
    if (j != e) {  // not one whole sequence: the last byte stands alone
      k = e - 1;
      j = k;
      cp = decodeRune(s, j);
    }
    if (!isUnicodeSpace(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

namespace {

template <typename Map>
std::string mapRunes(std::string_view s, Map map, char (*mapAscii)(char)) {
  std::string out;
  if (isAscii(s)) {
    out.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = mapAscii(s[i]);
    return out;
  }
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(mapAscii(static_cast<char>(c)));
      ++i;
      continue;
    }
    // One code point maps to one code point, yet the byte length can change: an invalid byte comes
    // out as the three bytes of U+FFFD.
    appendRune(out, map(decodeRune(s, i)));
  }
  return out;
}

}  // namespace

std::string toLower(std::string_view s) {
  return mapRunes(
      s,
      [](char32_t c) {
        return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
      },
      ascii::toLower);
}

std::string toUpper(std::string_view s) {
  return mapRunes(
      s,
      [](char32_t c) {
        return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
      },
      ascii::toUpper);
}

std::string trimLower(std::string_view s) { return toLower(trimSpace(s)); }
std::string trimUpper(std::string_view s) { return toUpper(trimSpace(s)); }

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decodeRune(s, i);
    }
    ++n;
  }
  return n;
}

std::string firstRunes(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
    } else {
      // Invalid bytes are replaced here, so the result can be longer in bytes than the part of s
      // it came from.
      appendRune(out, decodeRune(s, i));
    }
  }
  return out;
}

std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if (!continuation(maxBytes)) return s.substr(0, maxBytes);
  // Only the nearest lead byte, at most three bytes back, can start a character that the cut
  // would split; any other position before a continuation byte is a lone invalid byte.
  std::size_t lead = maxBytes;
  while (lead > 0 && maxBytes - lead < 3 && continuation(lead - 1)) --lead;
  if (lead == 0) return s.substr(0, maxBytes);
  --lead;
  std::size_t end = lead;
  decodeRune(s, end);
  // With the bytes 61 C3 A9 and a limit of 2, lead is 1 and end is 3, past the limit, so the cut
  // moves back to 1 and leaves just 61.
  return s.substr(0, end > maxBytes ? lead : maxBytes);
}

std::string shortenText(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(utf8Prefix(s, maxBytes));
  // The dots come on top of maxBytes, so the result can be up to maxBytes + 3 bytes long.
  out += "...";
  return out;
}

bool equalFoldLower(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

bool containsText(std::string_view haystack, std::string_view needle) {
  // An empty needle is found at position 0, so the answer is true.
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace grimtally
