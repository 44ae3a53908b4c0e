#pragma once
// UTF-8 text helpers with Unicode rules: white space is the Unicode White_Space set,
// case mapping is the simple per-code-point mapping, and invalid bytes count as one
// character each (read as U+FFFD where text is rebuilt).
#include <cstdint>
#include <string>
#include <string_view>

namespace grimtally {

bool isUnicodeSpace(char32_t c);
bool isAscii(std::string_view s);
namespace detail {
std::string_view trimSpaceSlow(std::string_view s);
}
// Surrounding Unicode white space removed. Most texts begin and end with a visible ASCII
// character: those are decided here without a call.
inline std::string_view trimSpace(std::string_view s) {
  auto solid = [](char c) {
    return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80;
  };
  if (s.empty() || (solid(s.front()) && solid(s.back()))) return s;
  return detail::trimSpaceSlow(s);
}
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::string trimLower(std::string_view s);
std::string trimUpper(std::string_view s);
// Number of code points; an invalid byte counts as one.
std::size_t runeCount(std::string_view s);
// The first n code points (invalid bytes become U+FFFD, as a conversion to code points does).
std::string firstRunes(std::string_view s, std::size_t n);
bool equalFoldLower(std::string_view a, std::string_view b);  // toLower(a) == toLower(b)
bool containsText(std::string_view haystack, std::string_view needle);

// The longest prefix of at most `maxBytes` bytes that does not end inside a character
// (an invalid byte is a character of its own).
std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes);
// `s` itself when it has at most `maxBytes` bytes; otherwise its utf8Prefix followed by "...".
std::string shortenText(std::string_view s, std::size_t maxBytes);

// A name read from a file (a guild, a partition) as it is shown in texts, logs and the
// status: far longer than any real guild name (24 characters), far shorter than what a
// crafted file can hold. What is uploaded keeps the whole name.
inline constexpr std::size_t kShownNameBytes = 96;
inline std::string shownName(std::string_view name) { return shortenText(name, kShownNameBytes); }

// Decodes one code point at s[i]; advances i. Invalid bytes give U+FFFD and advance by 1.
char32_t decodeRune(std::string_view s, std::size_t& i);
void appendRune(std::string& out, char32_t c);

}  // namespace grimtally
