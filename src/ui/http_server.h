#pragma once
// The loopback HTTP server the status page and its API run on. One thread reads every
// connection without blocking and hands only whole requests to workers, so a client that
// sends slowly holds a socket, never a worker; each request must arrive whole within a time
// limit, and each client may hold only so many connections.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace grimtally {

// A request as the handler sees it; header values are "" when absent.
struct UIRequest {
  std::string method;
  std::string path;
  std::string host;
  std::string origin;
  std::string body;
  // Ends when the client goes away before its answer, so a handler that waits stops.
  Context context = Context::background();
};

struct UIResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using UIHandler = std::function<void(const UIRequest&, UIResponse&)>;

// The JSON refusal every error answer uses: {"error": text} with a line break, no-store.
UIResponse jsonErrorResponse(int status, std::string_view text);

struct ServerLimits {
  // The whole request (line, headers and body), from its first byte or from the accept.
  std::chrono::milliseconds requestRead{10000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle{10000};
  // Writing one answer.
  std::chrono::milliseconds write{10000};
  std::size_t maxConnections = 512;
  // Connections of one client address that wait for a request (not those whose request
  // runs); beyond it the one of that client that has waited longest for a whole request,
  // or been idle longest, is closed to make room.
  std::size_t maxConnectionsPerClient = 64;
  // A connection younger than this is not closed for its own client's next one.
  std::chrono::milliseconds clientGrace{1000};
  std::size_t maxWorkers = 256;
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxBodyBytes = 64 * 1024;
};

class LocalHTTPServer {
 public:
  LocalHTTPServer();
  ~LocalHTTPServer();
  LocalHTTPServer(const LocalHTTPServer&) = delete;
  LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

  // Port 0 takes any free port (tests). The error reads
  // "listen tcp 127.0.0.1:<port>: bind: <reason>".
  Status bind(int port);
  int port() const;
  void setHandler(UIHandler handler);
  // Before serve().
  void setLimits(const ServerLimits& limits);
  // Serves until shutdown(); an error only when serving failed for another reason.
  Status serve();
  // Stops accepting, closes the listener and the connections that wait for a request;
  // serve() returns once the requests in progress have been answered. Safe to call from
  // any thread, also before serve() runs.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace grimtally
