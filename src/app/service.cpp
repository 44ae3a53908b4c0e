#include "app/service.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/stop_signals.h"
#include "ui/access.h"
#include "ui/tray_presence.h"

namespace grimtally {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(3);
// Enough for the server's full connection cap and everything else the service opens.
constexpr std::size_t kWantedDescriptors = 4096;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string activePortPath(const std::string& dataDir) {
  return nativepath::join({dataDir, "active_port"});
}

bool validPort(int port) { return port >= 1 && port <= 65535; }

// A flag the waiting side can block on, set once by whoever finishes.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void set() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [this] { return done; });
  }
};

}  // namespace

bool probeExistingInstance(int port, std::string_view identity) {
  if (!validPort(port)) return false;
  HttpClient client(std::chrono::milliseconds(600));
  HttpRequest req;
  req.url = cat("http://127.0.0.1:", port, "/api/ping");
  auto res = client.send(Context::background(), req);
  if (!res || res->status != 200) return false;
  return isOwnPingAnswer(res->body) && !identity.empty() &&
         equalConstantTime(res->header(kInstanceHeader), identity);
}

int readActivePortFile(const std::string& dataDir) {
  auto text = readFile(activePortPath(dataDir), 4096);  // a port number and perhaps a newline
  if (!text) return 0;
  std::string_view digits = trimSpace(text->view());
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || !validPort(port)) return 0;
  return port;
}

void writeActivePortFile(const std::string& dataDir, int port) {
  (void)writeFileAtomic(activePortPath(dataDir), cat(port), 0600);
}

void removeActivePortFile(const std::string& dataDir, int port) {
  // Another instance that started while this one did not answer may have recorded its own
  // port since: that file is not ours to remove.
  if (readActivePortFile(dataDir) != port) return;
  (void)removeFile(activePortPath(dataDir));
}

Result<InstanceListener> acquireSingleInstanceListener(const std::string& dataDir,
                                                       int requestedPort,
                                                       std::string_view identity) {
  auto tryBind = [&](int port) -> Result<InstanceListener> {
    if (!validPort(port)) return fail(cat("listen tcp 127.0.0.1:", port, ": invalid port"));
    auto server = std::make_unique<LocalHTTPServer>();
    if (auto st = server->bind(port); !st) return fail(st.error());
    writeActivePortFile(dataDir, port);
    return InstanceListener{std::move(server), port, false};
  };
  auto other = [](int port) { return InstanceListener{nullptr, port, true}; };
  auto ours = [identity](int port) { return probeExistingInstance(port, identity); };

  if (int recorded = readActivePortFile(dataDir);
      recorded != 0 && recorded != requestedPort && ours(recorded)) {
    return other(recorded);
  }
  auto first = tryBind(requestedPort);
  if (first) return first;
  if (ours(requestedPort)) return other(requestedPort);
  for (int p = requestedPort + 1; p <= requestedPort + 10; ++p) {
    if (ours(p)) return other(p);
    if (auto bound = tryBind(p)) return bound;
  }
  return fail(first.error().wrap(
      cat("could not bind local status port ", requestedPort, "..", requestedPort + 10, ": %w")));
}

namespace {

// The GUI program started at login or from the Start menu has a standard error nobody sees:
// the line also goes to the log file and, there, into a message box.
int startupError(Watcher& watcher, std::string_view text) {
  const std::string line = cat("Grimtally AutoSync startup error: ", text);
  writeErr(cat(line, "\n"));
  watcher.addLog("error", line);
  showErrorWhereUnseen(line);
  return 1;
}

// The serving task's one-slot result: set once when serving stops for any reason.
struct ServeResult {
  Latch ended;
  std::optional<Error> err;
};

// Waits until serving stops (a failure is printed) or the service context ends (Quit or a
// signal).
void waitUntilStopped(const Context& svc, ServeResult& served) {
  OnDoneGuard wake(svc, [&served] {
    { std::lock_guard lock(served.ended.mu); }
    served.ended.cv.notify_all();
  });
  std::unique_lock lock(served.ended.mu);
  served.ended.cv.wait(lock, [&] { return served.ended.done || svc.done(); });
  if (served.ended.done && served.err) {
    writeErr(cat("HTTP server error: ", served.err->text(), "\n"));
  }
}

// Joins `t` once `done` is set, or leaves it running past `deadline`: false then.
bool joinBy(std::thread& t, Latch& done, Clock::time_point deadline) {
  if (done.waitUntil(deadline)) {
    t.join();
    return true;
  }
  t.detach();
  return false;
}

}  // namespace

int runService(const std::string& dataDir, std::shared_ptr<Watcher> watcher, int requestedPort,
               bool background, bool noBrowser, bool tray) {
  // Before any thread starts, so that all of them inherit the blocked signals.
  StopSignals stopSignals;
  // Connections, files and uploads share the descriptors; the default soft limit of some
  // systems (256) is far below what the hard limit allows.
  const std::size_t openFileLimit = raiseOpenFileLimit(kWantedDescriptors);

  // Port 0 would be given any free port while the page address said 0, and a negative one
  // would reach up into the low ports: neither is a port the user can open.
  if (!validPort(requestedPort)) {
    return startupError(*watcher,
                        cat("--port ", requestedPort, " is not a port number (use 1 to 65535)"));
  }
  // The token the page and the API calls carry; the ping names this user by its digest.
  std::string token;
  std::string tokenProblem;
  if (auto kept = loadOrCreateAccessToken(dataDir)) {
    token = std::move(*kept);
  } else if (auto once = randomHex(32)) {
    // This run still has a token of its own, but a second start cannot read it.
    token = std::move(*once);
    tokenProblem = kept.error().text();
  } else {
    return startupError(*watcher, once.error().text());
  }
  auto acquired = acquireSingleInstanceListener(dataDir, requestedPort, instanceIdentity(token));
  if (!acquired) return startupError(*watcher, acquired.error().text());
  // The address with a fresh one-time code, which hands the page the token.
  auto pageURL = [port = acquired->port, token] {
    auto url = pageOpenURL(port, token, unixNow());
    return url ? *url : cat("http://127.0.0.1:", port);
  };
  const bool openPage = !background && !noBrowser;
  // Someone who started it from a terminal learns where the page is; nobody else is written to.
  const bool toTerminal = stdoutIsTerminal();
  if (acquired->otherInstance) {
    if (toTerminal) writeOut(cat("Grimtally AutoSync is already running at ", pageURL(), "\n"));
    if (openPage) (void)OpenBrowser(pageURL());
    return 0;
  }

  const int port = acquired->port;
  struct RemoveActivePort {
    const std::string& dir;
    int port;
    ~RemoveActivePort() { removeActivePortFile(dir, port); }
  } removeOnExit{dataDir, port};

  const Context svc = Context::withCancel(Context::background());

  // Before the loop starts: the icon hears of every change from the first cycle on. Its Quit
  // is the page's.
  std::optional<TrayPresence> presence;
  if (tray) presence.emplace(TraySetup{watcher, pageURL, [svc] { svc.cancel(); }, {}, {}});

  auto loopDone = std::make_shared<Latch>();
  std::thread loop([watcher, svc, loopDone] {
    watcher->Run(svc);
    loopDone->set();
  });

  if (toTerminal) {
    std::string line = cat("Grimtally AutoSync is running at ", pageURL());
    if (acquired->port != requestedPort) {
      line += cat(" (port ", requestedPort, " was busy)");
    }
    writeOut(cat(line, "\n"));
  }
  // From here on the console it was started from (if any) no longer stops the service: the
  // GUI program lets go of it, while the console twin stays in the foreground of its console.
  detachFromConsole();
  std::shared_ptr<LocalHTTPServer> server = std::move(acquired->server);
  LocalUIServer ui;
  ui.Port = acquired->port;
  ui.Watcher = watcher;
  ui.OnQuit = [svc] { svc.cancel(); };
  ui.BaseContext = svc;
  ui.Token = token;
  ui.Install(*server);
  server->setLimits(limitsForDescriptors(openFileLimit));
  if (!tokenProblem.empty()) {
    watcher->addLog("warn", cat("The page's access token could not be kept (", tokenProblem,
                                "); a second start will not find this one."));
  }

  if (openPage) {
    std::thread([svc, url = pageURL()] {
      if (svc.sleepFor(std::chrono::milliseconds(250))) (void)OpenBrowser(url);
    }).detach();
  }

  std::thread signals([svc, &stopSignals] {
    if (stopSignals.wait(svc)) svc.cancel();
  });

  auto served = std::make_shared<ServeResult>();
  std::thread serving([server, served] {
    if (auto st = server->serve(); !st) served->err = st.error();
    served->ended.set();
  });
  waitUntilStopped(svc, *served);

  // The icon goes first: nothing more is to be asked of a service that is stopping.
  if (presence) presence->stop();
  server->shutdown();
  // A request still in progress (a folder dialog, say) keeps its worker; the process ends
  // without it.
  bool leftRunning = !joinBy(serving, served->ended, Clock::now() + kShutdownGrace);
  svc.cancel();
  signals.join();
  // The loop stops at its next wait; a cycle in progress is not waited for long.
  if (!joinBy(loop, *loopDone, Clock::now() + std::chrono::seconds(1))) leftRunning = true;

  removeActivePortFile(dataDir, port);
  stopSignals.stopped();
  if (leftRunning) {
    // Threads still at work must not see this process's globals torn down under them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace grimtally
