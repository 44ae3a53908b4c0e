#pragma once
// What several fuzz targets check: a failed check aborts, which libFuzzer reports with the
// input; JSON texts are judged by another library's decoder and our own writer.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"

namespace grimtally::fuzz {

inline void check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

// The SavedVariables reader fails in two ways only: the truncation sentinel, wrapped, for
// any syntax problem, or a plain error for a number out of range.
inline void checkParseError(const Error& e, std::string_view sentinel) {
  if (e.kind() == ErrorKind::Incomplete) {
    check(e.text().starts_with(sentinel));
  } else {
    check(e.kind() == ErrorKind::Other);
    check(e.text().starts_with("malformed hex number ") ||
          e.text().starts_with("malformed number: "));
  }
}

// A decoded JSON value written again by our writer, members in the order they came.
inline void writeAgain(JsonWriter& w, const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      w.beginObject();
      for (const auto& [k, item] : v.items()) {
        w.key(k);
        writeAgain(w, item);
      }
      w.endObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      w.beginArray();
      for (const auto& item : v) writeAgain(w, item);
      w.endArray();
      break;
    case nlohmann::ordered_json::value_t::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::boolean:
      w.boolean(v.get<bool>());
      break;
    case nlohmann::ordered_json::value_t::null:
      w.null();
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      w.integer(v.get<std::int64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      check(u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      w.integer(static_cast<std::int64_t>(u));
      break;
    }
    default:
      check(false);  // our encodings hold no fractions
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
  writeAgain(w, decoded);
  check(w.str() == replacementsUnescaped(text));
}

}  // namespace grimtally::fuzz
