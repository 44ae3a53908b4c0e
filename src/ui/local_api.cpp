#include "ui/local_api.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <semaphore>
#include <thread>
#include <variant>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/desktop.h"
#include "platform/peer_user.h"
#include "ui/request_body.h"
#include "watcher/discovery.h"

namespace grimtally {

extern const unsigned char kStatusPageHtml[];
extern const std::size_t kStatusPageHtml_size;
extern const unsigned char kEmblemPng[];
extern const std::size_t kEmblemPng_size;

namespace {

using SmallReply = std::map<std::string, std::variant<bool, std::string>>;

void writeJSON(UIResponse& res, int status, std::string body) {
  res.status = status;
  res.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Cache-Control", "no-store"}};
  body.push_back('\n');
  res.body = std::move(body);
}

// std::map keeps the members in ascending key order.
void writeJSON(UIResponse& res, int status, const SmallReply& reply) {
  JsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : reply) {
    w.key(k);
    if (const bool* b = std::get_if<bool>(&v)) {
      w.boolean(*b);
    } else {
      w.string(std::get<std::string>(v));
    }
  }
  w.endObject();
  writeJSON(res, status, w.take());
}

void writeError(UIResponse& res, int status, std::string_view text) {
  res = jsonErrorResponse(status, text);
}

// Status snapshots built at the same time; the rest wait their turn.
constexpr std::ptrdiff_t kStatusBuilds = 2;

// Requests that wait (Sync Now, the folder dialog) may hold only so many workers, so that
// the ping and the status always find one.
constexpr int kMaxWaitingRequests = 64;

// One waiting request for as long as it lives; `admitted` is false past the cap.
class WaitingSlot {
 public:
  explicit WaitingSlot(std::atomic<int>& count) : count_(count) {
    admitted_ = count_.fetch_add(1) < kMaxWaitingRequests;
  }
  ~WaitingSlot() { count_.fetch_sub(1); }
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::atomic<int>& count_;
  bool admitted_ = false;
};

std::string hostPort(std::string_view host, std::int64_t port) { return cat(host, ":", port); }

// A page on another site can point its own host name at 127.0.0.1; the Host header it
// sends then names that site, so only our own two spellings are served.
// Host names ignore case (ASCII letters only, as names are sent).
bool hostAllowed(const UIRequest& req, std::int64_t port) {
  return ascii::equalFold(req.host, hostPort("127.0.0.1", port)) ||
         ascii::equalFold(req.host, hostPort("localhost", port));
}

bool originAllowed(const UIRequest& req, std::int64_t port) {
  std::string_view origin = trimSpace(req.origin);
  if (origin.empty()) return true;
  return origin == cat("http://", hostPort("127.0.0.1", port)) ||
         origin == cat("http://", hostPort("localhost", port));
}

// The page names the service; its host is filled in from the one constant.
std::string buildPage() {
  std::string page(reinterpret_cast<const char*>(kStatusPageHtml), kStatusPageHtml_size);
  for (auto [from, to] :
       {std::pair<std::string_view, std::string_view>{"__SERVICE_ORIGIN__", kDefaultAPIURL},
        {"__SERVICE_HOST__", kServiceHost}}) {
    for (auto at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size())) {
      page.replace(at, from.size(), to);
    }
  }
  return page;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether a path is an API call that needs the access token: all of /api/ but the ping, which
// a second start asks before it knows whose instance answers.
bool needsToken(std::string_view path) { return path.starts_with("/api/") && path != "/api/ping"; }

// The value of `name` in a query ("a=1&open=x"), "" when absent.
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

struct Api {
  LocalUIServer srv;
  std::string page;
  std::string identity = instanceIdentity(srv.Token);
  std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<PageCodes> codes = std::make_shared<PageCodes>(srv.Token);
  std::shared_ptr<std::counting_semaphore<kStatusBuilds>> statusBuilds =
      std::make_shared<std::counting_semaphore<kStatusBuilds>>(kStatusBuilds);

  // The request's own context, or the service's once that has ended.
  const Context& requestContext(const UIRequest& req) const {
    return srv.BaseContext.done() ? srv.BaseContext : req.context;
  }

  void index(const UIRequest& req, UIResponse& res) const {
    if (req.path == "/" && req.method == "GET" && !queryValue(req.query, "open").empty()) {
      return openPage(req, res);
    }
    if (req.path != "/") {
      res.status = 404;
      res.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"X-Content-Type-Options", "nosniff"}};
      res.body = "404 page not found\n";
      return;
    }
    res.status = 200;
    res.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    res.body = page;
  }

  // The program opens the page with a one-time code; the page then keeps the token as a
  // cookie and its address loses the code, so a bookmark is of the plain page.
  void openPage(const UIRequest& req, UIResponse& res) const {
    res.status = 303;
    res.headers = {{"Location", "/"}, {"Cache-Control", "no-store"}};
    // Another user of the machine who read the code off the browser's command line (Linux
    // shows every user's) and raced it here gets nothing, and the code stays good for the
    // browser; where the system cannot tell whose connection it is, the code alone counts.
    if (!loopbackPeerIsThisUser(req.peerPort, req.localPort).value_or(true)) return;
    if (codes->redeem(queryValue(req.query, "open"), unixNow())) {
      res.headers.emplace_back("Set-Cookie", accessCookie(static_cast<int>(srv.Port), srv.Token));
    }
  }

  void emblem(UIResponse& res) const {
    res.status = 200;
    res.headers = {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=86400"}};
    res.body.assign(reinterpret_cast<const char*>(kEmblemPng), kEmblemPng_size);
  }

  void ping(UIResponse& res) const {
    writeJSON(
        res, 200,
        SmallReply{
            {"ok", true}, {"service", "grimtally-autosync"}, {"version", std::string(kVersion)}});
    res.headers.emplace_back(std::string(kInstanceHeader), identity);
  }

  void status(const UIRequest& req, UIResponse& res) const {
    if (req.method != "GET") return writeError(res, 405, "method not allowed");
    // A snapshot copies every file row and guild, megabytes for a crafted file: so many at
    // once would hold the memory of all of them. (Figure: peak resident size under 500
    // status requests, bench/slow_readers.py.)
    std::string body;
    {
      statusBuilds->acquire();
      struct Release {
        std::counting_semaphore<kStatusBuilds>& s;
        ~Release() { s.release(); }
      } release{*statusBuilds};
      body = encodeStatusJSON(srv.Watcher->GetStatus());
    }
    writeJSON(res, 200, std::move(body));
  }

  void syncNow(const UIRequest& req, UIResponse& res) const {
    WaitingSlot slot(*waiting);
    if (!slot.admitted()) return writeError(res, 503, "too many requests waiting");
    const bool force = decodeSyncNowBody(req.body);
    // Ends when the client goes away, the service stops or 120 seconds pass.
    Context ctx = Context::withTimeout(req.context, std::chrono::seconds(120));
    Status st = [&] {
      OnDoneGuard stopping(srv.BaseContext, [ctx] { ctx.cancel(); });
      if (srv.BaseContext.done()) ctx.cancel();
      return srv.Watcher->TriggerSync(ctx, force);
    }();
    ctx.cancel();
    if (!st) return writeJSON(res, 200, SmallReply{{"error", st.error().text()}, {"ok", false}});
    writeJSON(res, 200, SmallReply{{"ok", true}});
  }

  void autoStart(const UIRequest& req, UIResponse& res) const {
    const std::optional<bool> decoded = decodeAutoStartBody(req.body);
    if (!decoded) return writeError(res, 400, "invalid request");
    const bool enabled = *decoded;
    if (auto st = SetAutoStart(enabled); !st) return writeError(res, 500, st.error().text());
    if (enabled) {
      srv.Watcher->addLog("ok", "Enabled automatic silent start on login.");
    } else {
      srv.Watcher->addLog("info", "Disabled automatic start on login.");
    }
    writeJSON(res, 200, SmallReply{{"enabled", IsAutoStartEnabled()}, {"ok", true}});
  }

  // The body is /api/autostart's: {"enabled": true or false}.
  void desktopNotices(const UIRequest& req, UIResponse& res) const {
    const std::optional<bool> decoded = decodeAutoStartBody(req.body);
    if (!decoded) return writeError(res, 400, "invalid request");
    if (auto st = srv.Watcher->SetDesktopNotices(*decoded); !st) {
      return writeError(res, 500, st.error().text());
    }
    writeJSON(res, 200, SmallReply{{"enabled", *decoded}, {"ok", true}});
  }

  void setWoWPath(const UIRequest& req, UIResponse& res) const {
    const std::optional<std::string> path = decodeWoWPathBody(req.body);
    if (!path) return writeError(res, 400, "invalid request");
    if (auto st = srv.Watcher->SetCustomWoWPath(requestContext(req), *path); !st) {
      return writeError(res, 500, st.error().text());
    }
    // Saved as asked, but the user hears at once when nothing is there to watch.
    if (std::string finding = customPathFinding(*path); !finding.empty()) {
      srv.Watcher->addLog("warn", finding);
      return writeJSON(res, 200, SmallReply{{"ok", true}, {"warning", finding}});
    }
    writeJSON(res, 200, SmallReply{{"ok", true}});
  }

  // The key is never sent back: the status says only whether one is set and how it ends.
  void setAPIKey(const UIRequest& req, UIResponse& res) const {
    const std::optional<std::string> key = decodeAPIKeyBody(req.body);
    if (!key) return writeError(res, 400, "invalid request");
    if (!isSendableAPIKey(trimSpace(*key))) {
      return writeError(res, 400,
                        "An API key is letters, digits and signs without spaces: paste it again "
                        "as your Grimtally account shows it.");
    }
    if (auto st = srv.Watcher->SetAPIKey(requestContext(req), *key); !st) {
      return writeError(res, 500, st.error().text());
    }
    writeJSON(res, 200, SmallReply{{"ok", true}});
  }

  // What saving a path would change, asked before it is saved: the files watched now that it
  // would no longer find.
  void checkWoWPath(const UIRequest& req, UIResponse& res) const {
    const std::optional<std::string> path = decodeWoWPathBody(req.body);
    if (!path) return writeError(res, 400, "invalid request");
    const std::vector<std::string> found = DiscoverSavedVariables(*path);
    JsonWriter w;
    w.beginObject().member("found", static_cast<std::int64_t>(found.size())).member("ok", true);
    w.key("stopping").beginArray();
    for (const WatchedFileInfo& f : srv.Watcher->GetStatus().Files) {
      if (std::find(found.begin(), found.end(), f.Path) != found.end()) continue;
      w.beginObject().member("account", f.Account).member("path", f.Path).endObject();
    }
    w.endArray().endObject();
    writeJSON(res, 200, w.take());
  }

  void browseFolder(const UIRequest&, UIResponse& res) const {
    WaitingSlot slot(*waiting);
    if (!slot.admitted()) return writeError(res, 503, "too many requests waiting");
    const std::string custom = srv.Watcher->GetStatus().CustomWoWPath;
    auto picked = PickFolderDialog(custom.empty() ? custom : expandHomeDir(custom));
    // A dialog that never opened is no cancel: the user is told why and what to do instead.
    if (!picked) {
      return writeJSON(
          res, 200,
          SmallReply{{"error", cat("The folder picker could not open: ", picked.error().text(),
                                   ". Type the folder's path in the box below and "
                                   "click Save Path.")},
                     {"ok", false}});
    }
    if (picked->empty()) return writeJSON(res, 200, SmallReply{{"cancelled", true}, {"ok", false}});
    writeJSON(res, 200, SmallReply{{"ok", true}, {"path", *picked}});
  }

  void quit(const UIRequest&, UIResponse& res) const {
    writeJSON(res, 200, SmallReply{{"ok", true}});
    if (srv.OnQuit) {
      // The reply goes out first; the service begins to stop a moment later.
      std::thread([onQuit = srv.OnQuit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        onQuit();
      }).detach();
    }
  }

  // Every request passes here first, on the reading thread: the Host check, the ping, and
  // the access token for every API call after it, so that a route added later is covered
  // without doing anything. True when it has answered.
  bool gate(const UIRequest& req, UIResponse& res) const {
    if (!hostAllowed(req, srv.Port)) {
      writeError(res, 403, "forbidden host");
      return true;
    }
    if (req.path == "/api/ping") {
      ping(res);
      return true;
    }
    if (needsToken(req.path) &&
        !carriesAccessToken(req.cookie, req.authorization, static_cast<int>(srv.Port), srv.Token)) {
      writeError(res, 403, "missing or wrong access token");
      return true;
    }
    return false;
  }

  void serve(const UIRequest& req, UIResponse& res) const {
    if (gate(req, res)) return;
    if (req.path == "/emblem.png") return emblem(res);
    if (req.path == "/api/status") return status(req, res);

    using Action = void (Api::*)(const UIRequest&, UIResponse&) const;
    static const std::map<std::string_view, Action> posts = {
        {"/api/sync-now", &Api::syncNow},
        {"/api/autostart", &Api::autoStart},
        {"/api/notices", &Api::desktopNotices},
        {"/api/config/wow-path", &Api::setWoWPath},
        {"/api/config/wow-path/check", &Api::checkWoWPath},
        {"/api/config/api-key", &Api::setAPIKey},
        {"/api/browse-folder", &Api::browseFolder},
        {"/api/quit", &Api::quit},
    };
    auto it = posts.find(req.path);
    if (it == posts.end()) return index(req, res);
    if (req.method != "POST") return writeError(res, 405, "method not allowed");
    if (!originAllowed(req, srv.Port)) return writeError(res, 403, "forbidden origin");
    (this->*(it->second))(req, res);
  }
};

}  // namespace

void LocalUIServer::Install(LocalHTTPServer& server) const {
  auto api = std::make_shared<const Api>(Api{*this, buildPage()});
  server.setHandler([api](const UIRequest& req, UIResponse& res) { api->serve(req, res); });
  server.setImmediateHandler(
      [api](const UIRequest& req, UIResponse& res) { return api->gate(req, res); });
}

}  // namespace grimtally
