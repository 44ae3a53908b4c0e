#pragma once
// Small text building helpers: GCC 12 has no <format>, and the program's texts are
// simple concatenations of strings and integers.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace grimtally {

namespace detail {
inline void appendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void appendPiece(std::string& out, const char* s) { out.append(s); }
inline void appendPiece(std::string& out, const std::string& s) { out.append(s); }
inline void appendPiece(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void appendPiece(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace detail

// The pieces appended to `out`, so one buffer can serve many texts.
template <typename... Args>
void appendCat(std::string& out, const Args&... args) {
  (detail::appendPiece(out, args), ...);
}

// cat("batch ", 2, "/", 3) == "batch 2/3"
template <typename... Args>
std::string cat(const Args&... args) {
  std::string out;
  appendCat(out, args...);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Go-style %q: the text in double quotes with escapes for quotes, backslashes, control
// characters and invalid UTF-8.
std::string quote(std::string_view s);

}  // namespace grimtally
