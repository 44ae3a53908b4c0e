#pragma once
// The background service: one instance per user, found through a ping on the loopback
// port and the active_port file, and its life from start to orderly stop.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/local_api.h"
#include "watcher/watcher.h"

namespace grimtally {

// True when this program answers /api/ping on the port within 600 ms for the user whose
// instance identity is `identity` (ui/access.h); another user's instance gives false, and its
// port is as taken as any other program's.
bool probeExistingInstance(int port, std::string_view identity);

// The recorded port, or 0 when there is none or it is not a port number.
int readActivePortFile(const std::string& dataDir);
// Errors are ignored: later starts still find the service by probing.
void writeActivePortFile(const std::string& dataDir, int port);
// Only while it still records `port`: a file another instance wrote is left alone.
void removeActivePortFile(const std::string& dataDir, int port);

struct InstanceListener {
  std::unique_ptr<LocalHTTPServer> server;  // bound and not yet serving; none when another answered
  int port = 0;
  bool otherInstance = false;
};

// The requested port or one of the ten above it, unless a running instance of this user
// answers first.
Result<InstanceListener> acquireSingleInstanceListener(const std::string& dataDir,
                                                       int requestedPort,
                                                       std::string_view identity);

// The service mode; returns the process's exit status. `tray`: with the notification-area
// icon.
int runService(const std::string& dataDir, std::shared_ptr<Watcher> watcher, int requestedPort,
               bool background, bool noBrowser, bool tray = false);

}  // namespace grimtally
