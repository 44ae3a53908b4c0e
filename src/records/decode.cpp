/*
 * Parses an answer body into a SyncAPIResponse. Absent or null members keep their defaults, while
 * a member of the wrong type ends the decoding with an error that names it. Parser exceptions
 * become a failed Result, and each later read checks the type before it takes the value.
 */
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "records/records.h"

namespace grimtally {

namespace {

using nlohmann::json;

// A member of the wrong type means the answer is not of the expected shape, which the
// transport retries like any other undecodable answer.
Error typeError(std::string_view member, const json& v, std::string_view want) {
  return Error(cat("member ", member, " is ", v.type_name(), ", not ", want));
}

Result<std::int64_t> readInt(std::string_view member, const json& v) {
  if (v.is_number_integer()) {
    // The parser holds non-negative integers as unsigned, and the conversion below would wrap a
    // large one: 9223372036854775808 would come out negative. A number written as 1.0 is not an
    // integer and ends as a type error.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(cat("member ", member, " is out of range"));
    }
    return v.get<std::int64_t>();
  }
  if (v.is_null()) return 0;
  return fail(typeError(member, v, "integer"));
}

}  // namespace

Result<SyncAPIResponse> decodeSyncAPIResponse(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail(cat("the answer is ", doc.type_name(), ", not an object"));

  SyncAPIResponse r;
  if (auto it = doc.find("ok"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(typeError("ok", *it, "boolean"));
    r.OK = it->get<bool>();
  }
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail(typeError("error", *it, "string"));
    r.Error = it->get<std::string>();
  }
  if (auto it = doc.find("ingested"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail(typeError("ingested", *it, "object"));
    SyncIngested in;
    if (auto rc = it->find("rowsChanged"); rc != it->end()) {
      auto n = readInt("ingested.rowsChanged", *rc);
      if (!n) return fail(n.error());
      in.RowsChanged = *n;
    }
    // An `ingested` object without rowsChanged still sets Ingested, with a count of 0.
    r.Ingested = in;
  }
  if (auto it = doc.find("recomputed"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail(typeError("recomputed", *it, "object"));
    // Even an empty object counts; its contents are not looked at.
    r.Recomputed = true;
  }
  return r;
}

}  // namespace grimtally
