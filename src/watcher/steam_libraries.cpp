#include "watcher/steam_libraries.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"

namespace grimtally {
namespace {

// A nesting deeper than any Steam writes ends the reading, so hostile text costs no stack.
constexpr std::size_t kMaxDepth = 32;

struct Token {
  enum Kind { Text, Open, Close, End } kind = End;
  std::string text;
};

// KeyValues text: quoted or bare strings, braces, and // comments.
class VdfLexer {
 public:
  explicit VdfLexer(std::string_view s) : s_(s) {}

  Token next() {
    skipBlanksAndComments();
    if (i_ == s_.size()) return {};
    const char c = s_[i_];
    if (c == '{' || c == '}') {
      ++i_;
      return {c == '{' ? Token::Open : Token::Close, {}};
    }
    if (c == '"') return {Token::Text, quoted()};
    return {Token::Text, bare()};
  }

 private:
  void skipBlanksAndComments() {
    while (i_ < s_.size()) {
      if (ascii::isSpace(s_[i_])) {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }
  // "..." with \\, \", \n and \t; any other backslash stays as written.
  std::string quoted() {
    std::string out;
    for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
      if (s_[i_] != '\\' || i_ + 1 == s_.size()) {
        out.push_back(s_[i_]);
        continue;
      }
      const char e = s_[++i_];
      if (e == '\\' || e == '"') {
        out.push_back(e);
      } else if (e == 'n') {
        out.push_back('\n');
      } else if (e == 't') {
        out.push_back('\t');
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
    }
    if (i_ < s_.size()) ++i_;  // the closing quote
    return out;
  }
  std::string bare() {
    const std::size_t start = i_;
    while (i_ < s_.size() && !ascii::isSpace(s_[i_]) && s_[i_] != '"' && s_[i_] != '{' &&
           s_[i_] != '}') {
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool isNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return ascii::isDigit(c); });
}

// Whether `key` with a text value names a library, the keys above it being `outer`.
bool namesLibrary(const std::vector<std::string>& outer, std::string_view key) {
  if (outer.empty() || !ascii::equalFold(outer[0], "libraryfolders")) return false;
  if (outer.size() == 1) return isNumber(key);  // the older layout: "1" "/path"
  return outer.size() == 2 && isNumber(outer[1]) && ascii::equalFold(key, "path");
}

}  // namespace

std::vector<std::string> steamLibraryPaths(std::string_view vdf) {
  std::vector<std::string> out;
  std::vector<std::string> outer;  // the keys of the blocks we are inside
  std::optional<std::string> key;
  VdfLexer lex(vdf);
  for (Token t = lex.next(); t.kind != Token::End; t = lex.next()) {
    if (t.kind == Token::Close) {
      if (outer.empty()) break;
      outer.pop_back();
      key.reset();
    } else if (t.kind == Token::Open) {
      if (!key || outer.size() >= kMaxDepth) break;
      outer.push_back(std::move(*key));
      key.reset();
    } else if (!key) {
      key = std::move(t.text);
    } else {
      if (namesLibrary(outer, *key) && !t.text.empty() &&
          std::find(out.begin(), out.end(), t.text) == out.end()) {
        out.push_back(std::move(t.text));
      }
      key.reset();
    }
  }
  return out;
}

}  // namespace grimtally
