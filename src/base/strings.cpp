/*
 * Joins strings with a separator and renders text as a double-quoted, escaped literal. The quoting
 * walks the text one code point at a time through decodeRune, whose index shows how many bytes
 * each step used.
 */
#include "base/strings.h"

#include "base/text.h"

namespace grimtally {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t start = i;
    char32_t r = decodeRune(s, i);
    // decodeRune gives U+FFFD both for a bad byte and for a real U+FFFD in the text. Only the real
    // one uses three bytes (EF BF BD), so it is copied as it is, while a lone FF becomes \xff.
    bool invalid = r == 0xFFFD && !(i - start == 3 && c == 0xEF);
    if (invalid) {
      out.append("\\x").push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      continue;
    }
    switch (r) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out.append("\\x").push_back(hex[r >> 4]);
      out.push_back(hex[r & 15]);
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  out.push_back('"');
  return out;
}

}  // namespace grimtally
