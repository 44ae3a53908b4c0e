// Decodes arbitrary bytes as the service's answer to a batch. What must hold for any body:
// no exception or crash, and the answer is read exactly when another decoder sees a JSON
// object whose members the companion reads have their types, with the same values.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_checks.h"
#include "syncer/client.h"

using namespace grimtally;
using grimtally::fuzz::check;
using nlohmann::json;

namespace {

// A member the companion reads: absent and null read alike.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

bool fitsInt64(const json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);
  const auto answer = decodeSyncAPIResponse(body);
  const json doc = json::parse(body, nullptr, false);

  bool readable = !doc.is_discarded() && doc.is_object();
  const json* ok = readable ? member(doc, "ok") : nullptr;
  const json* error = readable ? member(doc, "error") : nullptr;
  const json* ingested = readable ? member(doc, "ingested") : nullptr;
  const json* recomputed = readable ? member(doc, "recomputed") : nullptr;
  const json* rows = nullptr;
  if (ingested && ingested->is_object()) {
    auto it = ingested->find("rowsChanged");
    if (it != ingested->end() && !it->is_null()) rows = &*it;
  }
  readable = readable && (!ok || ok->is_boolean()) && (!error || error->is_string()) &&
             (!ingested || ingested->is_object()) && (!recomputed || recomputed->is_object()) &&
             (!rows || fitsInt64(*rows));
  check(answer.has_value() == readable);
  if (!answer) {
    check(!answer.error().text().empty());
    return 0;
  }
  check(answer->OK == (ok && ok->get<bool>()));
  check(answer->Error == (error ? error->get<std::string>() : std::string()));
  check(answer->Ingested.has_value() == (ingested != nullptr));
  if (ingested) check(answer->Ingested->RowsChanged == (rows ? rows->get<std::int64_t>() : 0));
  check(answer->Recomputed == (recomputed != nullptr));
  return 0;
}
