// What the tests ask a running stand-in, through its control port, on every platform.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/raw_http.h"
#include "support/standin.h"

namespace grimtally::testing {

// The request states the body's size in bytes, 0 for an empty one. A caller can't tell a failed
// exchange from a 200 with an empty body by the result alone, only by the test failure, which
// `quiet` suppresses.
std::string standinControlExchange(int port, const std::string& method, const std::string& path,
                                   const std::string& body, bool quiet) {
  RawConn c(port);
  if (!c.ok()) {
    if (!quiet) ADD_FAILURE() << "stand-in control port " << port << " refused the connection";
    return {};
  }
  (void)c.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  const std::string resp = c.readResponse(std::chrono::seconds(30));
  // The blank line must be there too: an answer cut off inside its headers has no body to return.
  if (resp.rfind("HTTP/1.1 200", 0) != 0 || resp.find("\r\n\r\n") == std::string::npos) {
    if (!quiet) {
      ADD_FAILURE() << "stand-in control " << method << " " << path
                    << " answered: " << resp.substr(0, 200);
    }
    return {};
  }
  return bodyOf(resp);
}

std::string Standin::control(const std::string& method, const std::string& path,
                             const std::string& body) const {
  // After stop() or a failed start this returns "" without adding another test failure.
  if (!ok()) return {};
  return standinControlExchange(controlPort_, method, path, body);
}

std::vector<std::string> Standin::bodies() const {
  // With exceptions off, the "" of a failed exchange parses to a discarded value, which is no
  // array, so the list stays empty.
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
    // value() falls back to its second argument only when the key is absent; a value of the wrong
    // type still throws.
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
    // The type of the default decides the type read: a plain 0 would fetch an int and could cut
    // off a large time.
    q.atMs = r.value("atMs", std::int64_t{0});
    out.push_back(std::move(q));
  }
  return out;
}

void Standin::script(const std::string& jsonList) const {
  control("POST", "/_standin/script", jsonList);
}

void Standin::reset() const { control("POST", "/_standin/reset", ""); }

}  // namespace grimtally::testing
