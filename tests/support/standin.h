#pragma once
// Starts the stand-in sync service (tools/standin) as a child process for one test and stops
// it at the end of the scope.
//
//   grimtally::testing::Standin svc;                    // plain HTTP on an ephemeral port
//   auto client = NewSyncClient(svc.url(), "");
//   ... sync ...
//   std::vector<std::string> sent = svc.bodies();    // accepted bodies, byte for byte
//
//   svc.script(R"([{"status":503,"retryAfter":"1"},{"okFalse":true}])");  // next two answers
//
// Actions of a script (one per /api/sync request, then normal answers again):
//   {"status":N,"body":"text","retryAfter":"5"}  {"okFalse":true,"error":"why"}
//   {"notJson":true}  {"huge":true}  {"cut":true}  {"cut":true,"afterAccept":true}
//   {"delayMs":N} (combines with the others)
//   {"flaky":P}: P percent of requests fail at random (5xx, cut before or after storing),
//   drawn from `seed`
// A start failure is reported with ADD_FAILURE and leaves ok() false.
#include <cstdint>
#include <string>
#include <vector>

namespace grimtally::testing {

struct StandinOptions {
  std::string apiKey;   // --api-key: requests without "Bearer <key>" get 401
  std::string tlsCert;  // --tls-cert / --tls-key: serve HTTPS (control stays plain HTTP)
  std::string tlsKey;
  std::string script;   // --script: a JSON list of actions from the first request on
  std::string always;   // --always: the action used whenever the script is empty
  std::string capture;  // --capture: also append every accepted body as one line to this file
  std::string seed;     // --seed: of the "flaky" draws
};

// One /api/sync request as the stand-in saw it.
struct StandinRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string contentType;
  std::string userAgent;
  std::string authorization;
  bool hasAuthorization = false;
  std::string body;
  int status = 0;         // what it answered (0 when the connection was cut before)
  bool cut = false;       // the answer was cut off after its headers
  std::int64_t atMs = 0;  // arrival, milliseconds since the stand-in started
};

// One exchange with a stand-in's control port (Connection: close): the body of a 200 answer,
// else "" and a test failure unless `quiet`.
std::string standinControlExchange(int port, const std::string& method, const std::string& path,
                                   const std::string& body, bool quiet = false);

class Standin {
 public:
  explicit Standin(const StandinOptions& opts = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" with TLS.
  std::string url() const;

  std::vector<std::string> bodies() const;
  std::vector<StandinRequest> requests() const;
  // Replaces the list of scripted answers (a JSON list of actions).
  void script(const std::string& jsonList) const;
  // Forgets bodies, requests, stored records and the script.
  void reset() const;
  // Stops the child (SIGTERM, then SIGKILL after 3 seconds); the destructor calls it.
  void stop();

 private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;
  int pid_ = -1;
  int port_ = 0;
  int controlPort_ = 0;
  bool tls_ = false;
  std::string log_;  // where a stand-in started under Wine writes its output
};

}  // namespace grimtally::testing
