#pragma once
// What several fuzz targets check: a failed check aborts, which libFuzzer reports with the
// input; JSON texts are judged by another library's decoder and our own writer.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "support/canonical_json.h"

namespace grimtally::fuzz {

inline void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

// The SavedVariables reader fails in two ways only: the truncation sentinel, wrapped, for
// any syntax problem, or a plain error for a number out of range. Either says where in
// `text` it was found.
inline void checkParseError(const Error& e, std::string_view sentinel, std::string_view text) {
  check(e.position().has_value());
  const TextPosition at = *e.position();
  check(at.offset >= 0 && static_cast<std::size_t>(at.offset) <= text.size());
  check(at.line >= 1 && at.column >= 1 && at.column - 1 <= at.offset);
  check(at.column == 1 || text[static_cast<std::size_t>(at.offset - 1)] != '\n');
  if (e.kind() == ErrorKind::Incomplete) {
    check(e.text().starts_with(sentinel));
  } else {
    check(e.kind() == ErrorKind::Other);
    check(e.text().starts_with("malformed hex number ") ||
          e.text().starts_with("malformed number: "));
  }
}

// `text` with each \ufffd escape (what the writer puts for bytes that are not UTF-8) as the
// character itself, which is how a decoded text is written again.
inline std::string replacementsUnescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    check(i + 1 < text.size());
    if (text.substr(i, 6) == "\\ufffd") {
      out.append("\xEF\xBF\xBD");
      i += 5;
    } else {
      out.append(text.substr(i, 2));
      ++i;
    }
  }
  return out;
}

// A canonical encoding: a JSON object that the other decoder reads (no duplicate member)
// and that our general writer writes again byte for byte.
inline void checkCanonical(std::string_view text) {
  const auto decoded = nlohmann::ordered_json::parse(text, nullptr, false);
  check(!decoded.is_discarded() && decoded.is_object());
  JsonWriter w;
  check(testing::writeJsonAgain(w, decoded));
  check(w.str() == replacementsUnescaped(text));
}

}  // namespace grimtally::fuzz
