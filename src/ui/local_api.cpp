#include "ui/local_api.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/desktop.h"
#include "platform/listen_socket.h"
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

void writeError(UIResponse& res, int status, std::string text) {
  writeJSON(res, status, SmallReply{{"error", std::move(text)}});
}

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

struct Api {
  LocalUIServer srv;
  std::string page;

  void index(const UIRequest& req, UIResponse& res) const {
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
  }

  void status(const UIRequest& req, UIResponse& res) const {
    if (req.method != "GET") return writeError(res, 405, "method not allowed");
    writeJSON(res, 200, encodeStatusJSON(srv.Watcher->GetStatus()));
  }

  void syncNow(const UIRequest& req, UIResponse& res) const {
    const bool force = decodeSyncNowBody(req.body);
    Context ctx = Context::withTimeout(srv.BaseContext, std::chrono::seconds(120));
    Status st = srv.Watcher->TriggerSync(ctx, force);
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
    writeJSON(res, 200, SmallReply{{"enabled", refreshAutoStart()}, {"ok", true}});
  }

  void setWoWPath(const UIRequest& req, UIResponse& res) const {
    const std::optional<std::string> path = decodeWoWPathBody(req.body);
    if (!path) return writeError(res, 400, "invalid request");
    if (auto st = srv.Watcher->SetCustomWoWPath(srv.BaseContext, *path); !st) {
      return writeError(res, 500, st.error().text());
    }
    // Saved as asked, but the user hears at once when nothing is there to watch.
    if (std::string finding = customPathFinding(*path); !finding.empty()) {
      srv.Watcher->addLog("warn", finding);
      return writeJSON(res, 200, SmallReply{{"ok", true}, {"warning", finding}});
    }
    writeJSON(res, 200, SmallReply{{"ok", true}});
  }

  void browseFolder(const UIRequest&, UIResponse& res) const {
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

  void serve(const UIRequest& req, UIResponse& res) const {
    if (!hostAllowed(req, srv.Port)) return writeError(res, 403, "forbidden host");
    if (req.path == "/emblem.png") return emblem(res);
    if (req.path == "/api/ping") return ping(res);
    if (req.path == "/api/status") return status(req, res);

    using Action = void (Api::*)(const UIRequest&, UIResponse&) const;
    static const std::map<std::string_view, Action> posts = {
        {"/api/sync-now", &Api::syncNow},
        {"/api/autostart", &Api::autoStart},
        {"/api/config/wow-path", &Api::setWoWPath},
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

UIHandler LocalUIServer::Handler() const {
  auto api = std::make_shared<const Api>(Api{*this, buildPage()});
  return [api](const UIRequest& req, UIResponse& res) { api->serve(req, res); };
}

// ---- the server ----

namespace {

// One worker per connection in progress, reused once idle, up to a cap far above what a
// browser opens; beyond it connections wait for a free worker.
class ConnectionWorkers : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < kMaxWorkers) {
      threads_.emplace_back([this] { work(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  static constexpr std::size_t kMaxWorkers = 256;

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct LocalHTTPServer::Impl {
  httplib::Server svr;
  UIHandler handler;
  int port = 0;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> serving{false};

  void dispatch(const httplib::Request& req, httplib::Response& res) const {
    UIRequest in{req.method, req.path, req.get_header_value("Host"), req.get_header_value("Origin"),
                 req.body};
    UIResponse out;
    if (handler) {
      handler(in, out);
    } else {
      out.status = 503;
    }
    res.status = out.status;
    std::string contentType = "text/plain";
    for (auto& [k, v] : out.headers) {
      if (k == "Content-Type") {
        contentType = v;
      } else {
        res.set_header(k, v);
      }
    }
    res.set_content(std::move(out.body), contentType);
  }
};

LocalHTTPServer::LocalHTTPServer() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->svr;
  s.new_task_queue = [] { return new ConnectionWorkers(); };
  // Port sharing would let a second instance bind the same port; the listener must not
  // leak into child processes either.
  s.set_socket_options([](auto sock) { prepareListenSocket(static_cast<std::uintptr_t>(sock)); });
  s.set_read_timeout(10, 0);
  // Idle keep-alive connections end soon, so an orderly stop is not held up by them.
  s.set_keep_alive_timeout(1);
  s.set_payload_max_length(1 << 20);
  auto route = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->dispatch(req, res);
  };
  // A request without Content-Length or Transfer-Encoding has no body; httplib would read
  // a POST's body until the client closes, so such requests are answered before that.
  s.set_pre_routing_handler(
      [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        impl->dispatch(req, res);
        return httplib::Server::HandlerResponse::Handled;
      });
  s.Get(".*", route);
  s.Post(".*", route);
  s.Put(".*", route);
  s.Patch(".*", route);
  s.Delete(".*", route);
  s.Options(".*", route);
}

LocalHTTPServer::~LocalHTTPServer() = default;

Status LocalHTTPServer::bind(int port) {
  clearLastSocketError();
  if (port == 0) {
    int p = impl_->svr.bind_to_any_port("127.0.0.1");
    if (p > 0) {
      impl_->port = p;
      return {};
    }
  } else if (impl_->svr.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
    return {};
  }
  return fail(cat("listen tcp 127.0.0.1:", port, ": bind: ", lastSocketErrorText()));
}

int LocalHTTPServer::port() const { return impl_->port; }

void LocalHTTPServer::setHandler(UIHandler handler) { impl_->handler = std::move(handler); }

void LocalHTTPServer::setReadHeaderTimeout(std::chrono::seconds timeout) {
  impl_->svr.set_read_timeout(static_cast<time_t>(timeout.count()), 0);
}

Status LocalHTTPServer::serve() {
  impl_->serving = true;
  if (impl_->stopRequested) {
    impl_->serving = false;
    return {};
  }
  bool ok = impl_->svr.listen_after_bind();
  impl_->serving = false;
  if (!ok && !impl_->stopRequested) return fail("accept tcp 127.0.0.1: listener failed");
  return {};
}

void LocalHTTPServer::shutdown() {
  if (impl_->stopRequested.exchange(true)) return;
  // stop() only acts on a running server: wait out the moment between serve() starting
  // and the listener loop running.
  while (impl_->serving && !impl_->svr.is_running()) std::this_thread::yield();
  impl_->svr.stop();
}

}  // namespace grimtally
