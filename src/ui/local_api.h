#pragma once
// The companion's loopback web server: the status page, its emblem and the small JSON
// API the page drives. Everything it shows or changes goes through the Watcher, and every
// API call but the ping must carry the user's access token (ui/access.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ui/access.h"
#include "ui/http_server.h"
#include "ui/request_body.h"  // isOwnPingAnswer
#include "watcher/watcher.h"

namespace grimtally {

struct LocalUIServer {
  std::int64_t Port = 0;
  std::shared_ptr<grimtally::Watcher> Watcher;
  std::function<void()> OnQuit;
  // Ends every waiting request with it: the service passes its own, so a request still
  // waiting when the service stops ends at once.
  Context BaseContext = Context::background();
  // The user's access token; with none, every call that needs it is refused.
  std::string Token;

  // Sets the server's handler and, sharing its state, the one for what is answered without a
  // worker (the ping, and refusals of Host and token).
  void Install(LocalHTTPServer& server) const;
};

}  // namespace grimtally
