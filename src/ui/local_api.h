#pragma once
// The companion's loopback web server: the status page, its emblem and the small JSON
// API the page drives. Everything it shows or changes goes through the Watcher.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ui/request_body.h"  // isOwnPingAnswer
#include "watcher/watcher.h"

namespace grimtally {

// A request as the handler sees it; header values are "" when absent.
struct UIRequest {
  std::string method;
  std::string path;
  std::string host;
  std::string origin;
  std::string body;
};

struct UIResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using UIHandler = std::function<void(const UIRequest&, UIResponse&)>;

struct LocalUIServer {
  std::int64_t Port = 0;
  std::shared_ptr<grimtally::Watcher> Watcher;
  std::function<void()> OnQuit;
  // Parent of every request's context: the service passes its own, so a request still
  // waiting when the service stops ends at once.
  Context BaseContext = Context::background();

  UIHandler Handler() const;
};

// The HTTP server the handler runs on, listening on 127.0.0.1 only. Every connection
// gets its own worker, so requests that wait (Sync Now, the folder dialog) never hold up
// the status or the ping.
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
  void setReadHeaderTimeout(std::chrono::seconds timeout);
  // Serves until shutdown(); an error only when serving failed for another reason.
  Status serve();
  // Stops accepting and closes the listener; serve() returns once the requests in
  // progress have ended. Safe to call from any thread, also before serve() runs.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace grimtally
