// What the tests ask a running stand-in, through its control port, on every platform.
#include <nlohmann/json.hpp>

#include "support/standin.h"

namespace grimtally::testing {

std::vector<std::string> Standin::bodies() const {
  // The false argument turns off parse exceptions. The empty string from a failed control()
  // becomes a discarded value, which is no array, so the caller gets an empty vector.
  auto j = nlohmann::json::parse(control("GET", "/_standin/bodies", ""), nullptr, false);
  std::vector<std::string> out;
  if (j.is_array())
    for (const auto& b : j) out.push_back(b.get<std::string>());
  return out;
}

std::vector<StandinRequest> Standin::requests() const {
  auto j = nlohmann::json::parse(control("GET", "/_standin/requests", ""), nullptr, false);
  std::vector<StandinRequest> out;
  if (!j.is_array()) return out;
  for (const auto& r : j) {
    StandinRequest q;
    // value() falls back to the given default when a key is missing, but throws when the key holds
    // an incompatible type.
    q.method = r.value("method", "");
    q.path = r.value("path", "");
    q.query = r.value("query", "");
    q.contentType = r.value("contentType", "");
    q.userAgent = r.value("userAgent", "");
    q.authorization = r.value("authorization", "");
    q.hasAuthorization = r.value("hasAuthorization", false);
    q.body = r.value("body", "");
    q.status = r.value("status", 0);
    q.cut = r.value("cut", false);
    // The typed zero makes value() return 64 bits; a plain 0 would make it an int.
    q.atMs = r.value("atMs", std::int64_t{0});
    out.push_back(std::move(q));
  }
  return out;
}

void Standin::script(const std::string& jsonList) const {
  // The answer is dropped because httpExchange has already reported a refused connection or a
  // non-200 status.
  control("POST", "/_standin/script", jsonList);
}

void Standin::reset() const { control("POST", "/_standin/reset", ""); }

}  // namespace grimtally::testing
