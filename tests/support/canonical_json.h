#pragma once
// A decoded JSON value written again by our own writer, members in the order they came. For
// a canonical encoding of valid UTF-8 text this gives back the same bytes (the fuzz target
// fuzz_savedvariables checks it), so a test can take a record's exact bytes, and so its
// digest, out of a batch the service received.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_writer.h"

namespace grimtally::testing {

// False for what our encodings never hold: a fraction or an integer beyond 64 signed bits.
inline bool writeJsonAgain(JsonWriter& w, const nlohmann::ordered_json& v) {
  using Kind = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case Kind::object:
      w.beginObject();
      for (const auto& [k, item] : v.items()) {
        w.key(k);
        if (!writeJsonAgain(w, item)) return false;
      }
      w.endObject();
      return true;
    case Kind::array:
      w.beginArray();
      for (const auto& item : v)
        if (!writeJsonAgain(w, item)) return false;
      w.endArray();
      return true;
    case Kind::string:
      w.string(v.get_ref<const std::string&>());
      return true;
    case Kind::boolean:
      w.boolean(v.get<bool>());
      return true;
    case Kind::null:
      w.null();
      return true;
    case Kind::number_integer:
      w.integer(v.get<std::int64_t>());
      return true;
    case Kind::number_unsigned:
      if (v.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
      w.integer(static_cast<std::int64_t>(v.get<std::uint64_t>()));
      return true;
    default:
      return false;
  }
}

inline std::string jsonAgain(const nlohmann::ordered_json& v) {
  JsonWriter w;
  return writeJsonAgain(w, v) ? w.take() : std::string();
}

}  // namespace grimtally::testing
