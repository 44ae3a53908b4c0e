#pragma once
// The loopback HTTP server the status page and its API run on, on 127.0.0.1 and [::1]. One
// thread reads every connection without blocking and hands only whole requests to workers,
// so a client that sends slowly holds a socket, never a worker; each request must arrive
// whole within a time limit, each client may hold only so many connections, and answers
// that clients do not read may hold only so much memory.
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
  std::string query;  // what follows the '?' of the target
  std::string host;
  std::string origin;
  std::string cookie;
  std::string authorization;
  std::string body;
  // The two ends of the connection on loopback: the client's port and ours.
  int peerPort = 0;
  int localPort = 0;
  // Ends when the client goes away before its answer, so a handler that waits stops.
  Context context = Context::background();
};

struct UIResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using UIHandler = std::function<void(const UIRequest&, UIResponse&)>;
// Answers a request on the reading thread, without a worker, when it can do so at once (it
// must never wait); false leaves the request to the workers and the UIHandler. The request's
// context is not set.
using UIImmediateHandler = std::function<bool(const UIRequest&, UIResponse&)>;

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
  // Answers written but not yet taken by their clients, all connections together; beyond it
  // the connection that has waited longest for its client to read is closed.
  std::size_t maxUnsentBytes = 32 << 20;
};

// The limits for a process that may hold `descriptors` open in all (0: no such limit): the
// connections take at most half of what the files, uploads and watches leave.
ServerLimits limitsForDescriptors(std::size_t descriptors);

class LocalHTTPServer {
 public:
  LocalHTTPServer();
  ~LocalHTTPServer();
  LocalHTTPServer(const LocalHTTPServer&) = delete;
  LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

  // Listens on 127.0.0.1 and, where the system has it, [::1], both on the one port: a port
  // whose [::1] side is taken is taken. Port 0 takes any free port (tests). The error reads
  // "listen tcp 127.0.0.1:<port>: bind: <reason>" (or "[::1]:<port>").
  Status bind(int port);
  int port() const;
  void setHandler(UIHandler handler);
  // Before serve().
  void setImmediateHandler(UIImmediateHandler handler);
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
