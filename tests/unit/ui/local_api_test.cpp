// The loopback API end to end over HTTP on 127.0.0.1: routes, method, Host, access token and
// Origin checks, bodies and their limits, the blocking actions and the delayed Quit. The
// watcher is real; only its upload step is replaced.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "platform/desktop.h"
#include "support/raw_http.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"
#include "ui/local_api.h"
#include "watcher/watcher.h"

namespace grimtally {
namespace {

using grimtally::testing::ScopedEnv;
using grimtally::testing::TempTree;
using namespace std::chrono_literals;

// The upload step as the tests want it: it records each call's force flag, fails with
// `error` when set, and can be held until released.
struct FakeUpload {
  // Guards the fields below, since a running upload reads them on another thread while the test
  // changes them through setUploadError and holdUploads.
  std::mutex mu;
  std::vector<bool> forced;
  std::string error;
  // A default-constructed shared_future has no state, so valid() is false and uploads pass
  // straight through until holdUploads puts a real gate here.
  std::shared_future<void> gate;

  Result<SyncRunOutcome> operator()(bool forceFull) {
    // The gate is copied under the lock but waited on outside it. Waiting with mu held would block
    // calls() and setUploadError for as long as an upload is held, and the copy keeps the shared
    // state alive by itself.
    std::shared_future<void> g;
    {
      std::lock_guard lock(mu);
      // Recorded before the wait, so a held upload already counts as a call.
      forced.push_back(forceFull);
      g = gate;
    }
    if (g.valid()) g.wait();
    // The lock is taken again only after the gate has opened, so a call returns the error that is
    // set when it ends, not the one that was set when it began.
    std::lock_guard lock(mu);
    if (!error.empty()) return fail(error);
    return SyncRunOutcome{};
  }
  // Returns a copy, so the caller can index and compare it without the lock while further uploads
  // append to the original.
  std::vector<bool> calls() {
    std::lock_guard lock(mu);
    return forced;
  }
};

// The calls of OnQuit, which may come after the fixture is gone.
struct QuitCalls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> at;  // steady-clock ticks of each call

  void record() {
    {
      // The lock ends before notify_all, so a woken waiter does not run straight into a mutex that
      // is still held.
      std::lock_guard lock(mu);
      at.push_back(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    cv.notify_all();
  }
  // The calls seen once there are `n` of them, or when `limit` has passed.
  std::vector<std::int64_t> waitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    // The predicate is checked before the first wait, so calls that came earlier count too. A
    // timeout is no error here: the list comes back shorter than n, and the callers check its
    // size. That also lets a test prove an absence, as waitFor(2, 300ms) returning one entry does.
    cv.wait_for(lock, limit, [&] { return at.size() >= n; });
    return at;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

// Runs a real watcher and a real server, each on its own thread, with the test thread as the HTTP
// client. SetUp returns once the first upload has been counted and the API is installed on a port
// the system chose. Tests then talk to it through send() or a raw connection, and steer the
// uploads through holdUploads and setUploadError.
class LocalApiTest : public ::testing::Test {
 protected:
  // The virtual hooks below are read from SetUp and not from a constructor, because only then does
  // the call reach the overrides of a derived fixture.
  void SetUp() override { start(dataDir()); }
  // What a test of the fixture changes, before it starts.
  virtual std::string dataDir() { return tmp.mkdir("data"); }
  // False leaves OnQuit empty, the case of a service that has nothing to call when Quit is
  // pressed.
  virtual bool withOnQuit() { return true; }

  void start(const std::string& dataDir) {
    // The saved file and the custom path must exist before the loop starts, or its first cycle
    // would find nothing to upload and the wait below would run out.
    tmp.write("game/Grimtally.lua", "GrimtallyDB = {}\n");
    Config cfg;
    cfg.CustomWoWPath = tmp.path("game");
    watcher = NewWatcher(dataDir, SyncState{}, NewSyncClient("http://127.0.0.1:9", ""), cfg);
    watcher->StabilityWindow = 5ms;
    watcher->hooks.isAutoStartEnabled = [] { return IsAutoStartEnabled(); };
    // Everything but the force flag is dropped, as that flag is what the tests check. The hook
    // captures the fixture, so the loop must be joined before the fixture is destroyed; TearDown
    // does that.
    watcher->hooks.syncParsed = [this](const Context&, const ParsedSavedVariables&, SyncState&,
                                       std::string_view, std::string_view,
                                       bool forceFull) { return upload(forceFull); };
    // Keep every cycle uploading: a stored hash would skip the unforced ones.
    upload.error = "boom";
    // Hooks and the first error are set without a lock only because this thread does not exist
    // yet. From here on, upload may be touched only under its mutex.
    loop = std::thread([this] { watcher->Run(loopCtx); });
    // The loop's first cycle uploads once; the tests count their own calls after it.
    for (int i = 0; i < 500 && upload.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    // The wait above lasts at most 500 x 10 ms = 5 s. A failed ASSERT merely leaves start(), but
    // googletest then skips the test body and still runs TearDown, possibly with no serving
    // thread; hence the joinable() checks there.
    ASSERT_EQ(upload.calls().size(), 1u);

    // Port 0 lets the system choose a free port, so parallel runs do not collide. The number has
    // to be read back before the UI is set up, because the accepted Host and Origin values and the
    // cookie's name depend on it.
    ASSERT_TRUE(server.bind(0));
    port = server.port();
    LocalUIServer ui;
    ui.Port = port;
    ui.Watcher = watcher;
    // The delayed call may come after this fixture is gone; it only touches what it owns.
    if (withOnQuit()) ui.OnQuit = [calls = quits] { calls->record(); };
    // A context apart from loopCtx: a test can cancel this one to end the waiting requests while
    // the watcher goes on running.
    ui.BaseContext = serviceCtx;
    ui.Token = token;
    // The routes are installed before the serving thread starts, so no request can meet a server
    // without handlers.
    ui.Install(server);
    serving = std::thread([this] { served = server.serve(); });
  }

  void TearDown() override {
    // The order matters. A held upload would keep both a waiting request and the watcher loop from
    // ending, so the gate opens first. Then the server stops and its thread is joined, and only
    // after that are the contexts cancelled and the loop joined. A std::thread destroyed while
    // still joinable would terminate the whole test program.
    releaseUploads();
    server.shutdown();
    if (serving.joinable()) serving.join();
    loopCtx.cancel();
    serviceCtx.cancel();
    if (loop.joinable()) loop.join();
  }

  void holdUploads() {
    std::lock_guard lock(upload.mu);
    // get_future() may be called once per promise and throws after that, so a test can hold the
    // uploads only once. Uploads that start after this line block until releaseUploads.
    upload.gate = gateOpen.get_future().share();
  }
  void releaseUploads() {
    // The exchange lets only the first call through, as a second set_value() on the same promise
    // would throw. In a test that held nothing, it fulfils a promise that has no waiter.
    if (!released.exchange(true)) gateOpen.set_value();
  }
  void setUploadError(std::string e) {
    std::lock_guard lock(upload.mu);
    upload.error = std::move(e);
  }

  std::string origin(std::string_view host) const { return cat("http://", host, ":", port); }

  // With the access token as a bearer token unless the headers carry credentials of their own.
  httplib::Result send(std::string method, std::string path, std::string body = "",
                       httplib::Headers headers = {}, bool withToken = true) {
    // A new client for every call, so no connection or cookie carries over from one request to the
    // next. With the read timeout, a request that gets no answer within 10 s comes back as an
    // empty result, which the ASSERT_TRUE(res) checks turn into a failure instead of a hang.
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(10, 0);
    httplib::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    // A test that sets Authorization or Cookie gets exactly those credentials; a bearer token
    // added beside a cookie would hide whether the cookie alone is enough. Passing withToken as
    // false sends the request as given.
    if (withToken && !headers.count("Authorization") && !headers.count("Cookie")) {
      headers.emplace("Authorization", "Bearer " + token);
    }
    // The headers are assigned before set_header below, because the assignment replaces the whole
    // map and would drop a Content-Type set earlier.
    req.headers = std::move(headers);
    req.body = std::move(body);
    if (!req.body.empty()) req.set_header("Content-Type", "application/json");
    return cli.send(req);
  }

  // Must stay the first member: members are initialised in the order of declaration, and the
  // environment values below are built from its paths. They are destroyed in reverse, so the
  // folder outlives everything that refers to it.
  TempTree tmp;
  // Points the autostart entry at xdg/autostart inside the temporary tree, so switching it on in a
  // test leaves the user's own login settings alone.
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp.path("xdg")};
  // The only folder on the path, and empty until a test writes a stub into it. A zenity or kdialog
  // installed on the machine is therefore not found, and no real dialog opens.
  ScopedEnv toolPath{"PATH", tmp.path("bin")};
  // Where the zenity stub of BrowseFolderStartsAtTheCustomPath writes the arguments it was given.
  ScopedEnv stubLog{"STUB_LOG", tmp.path("stub.log")};
  ScopedEnv display{"DISPLAY", ":0"};
  FakeUpload upload;
  std::promise<void> gateOpen;
  std::atomic<bool> released{false};
  Context loopCtx = Context::withCancel(Context::background());
  Context serviceCtx = Context::withCancel(Context::background());
  std::shared_ptr<Watcher> watcher;
  std::thread loop;
  LocalHTTPServer server;
  std::thread serving;
  Status served;
  int port = 0;
  const std::string token = std::string(64, 'c');
  // Shared with the OnQuit callback, which holds its own pointer: a delayed call that arrives
  // after the fixture has gone still finds a living object.
  std::shared_ptr<QuitCalls> quits = std::make_shared<QuitCalls>();
};

// A raw request with the Host and the access token the API wants.
std::string rawRequest(int port, std::string_view method, std::string_view path,
                       std::string_view token, std::string_view rest = "\r\n") {
  // The default rest is the blank line that ends the headers. A caller that passes its own must
  // bring further headers, the blank line and the body itself, as in "Content-Length:
  // 2\r\n\r\n{}".
  return cat(method, " ", path, " HTTP/1.1\r\nHost: 127.0.0.1:", port, "\r\nAuthorization: Bearer ",
             token, "\r\n", rest);
}

const std::string kJson = "application/json; charset=utf-8";
const std::string kPing =
    "{\"ok\":true,\"service\":\"grimtally-autosync\",\"version\":\"1.0.0\"}\n";
const std::string kNotAllowed = "{\"error\":\"method not allowed\"}\n";
const std::string kNotFound = "404 page not found\n";

// Three outcomes are told apart: the ping answers whatever the method, a known route with the
// wrong method gives 405 as JSON, and an unknown path gives a plain-text 404. Paths match exactly,
// so a closing slash or capital letters make "/api/ping" unknown.
TEST_F(LocalApiTest, RoutesAndMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string contentType, body;
  };
  const Case cases[] = {
      {"GET", "/api/ping", 200, kJson, kPing},
      {"POST", "/api/ping", 200, kJson, kPing},
      {"PUT", "/api/ping", 200, kJson, kPing},
      {"DELETE", "/api/ping", 200, kJson, kPing},
      {"POST", "/api/status", 405, kJson, kNotAllowed},
      {"PUT", "/api/status", 405, kJson, kNotAllowed},
      {"GET", "/api/sync-now", 405, kJson, kNotAllowed},
      {"GET", "/api/autostart", 405, kJson, kNotAllowed},
      {"GET", "/api/notices", 405, kJson, kNotAllowed},
      {"PUT", "/api/config/wow-path", 405, kJson, kNotAllowed},
      {"GET", "/api/browse-folder", 405, kJson, kNotAllowed},
      {"DELETE", "/api/quit", 405, kJson, kNotAllowed},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/api/ping/", 404, "text/plain; charset=utf-8", kNotFound},
      {"POST", "/api/nothing", 404, "text/plain; charset=utf-8", kNotFound},
      {"GET", "/API/PING", 404, "text/plain; charset=utf-8", kNotFound},
  };
  for (const auto& c : cases) {
    auto res = send(c.method, c.path);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    if (c.contentType == kJson) {
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    }
  }
  // HEAD is not GET for the status.
  auto head = send("HEAD", "/api/status");
  // A HEAD answer carries no body, so only the status can be compared.
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
}

TEST_F(LocalApiTest, PageEmblemAndStatus) {
  auto page = send("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("<title>Grimtally AutoSync — WoW Forever Companion</title>"),
            std::string::npos);
  EXPECT_NE(page->body.find("href=\"https://grimtally.gg\""), std::string::npos);
  EXPECT_NE(page->body.find("Open grimtally.gg ↗"), std::string::npos);
  // The page is filled in from a template; a placeholder left in the text would show that a value
  // was not put in.
  EXPECT_EQ(page->body.find("__SERVICE"), std::string::npos);

  auto png = send("GET", "/emblem.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png->get_header_value("Cache-Control"), "public, max-age=86400");
  // Signature, then IHDR: 128 x 128, 8 bits, colour type 2 (RGB, no alpha).
  ASSERT_GT(png->body.size(), 33u);
  // The signature takes 8 bytes, then the IHDR chunk has a 4-byte length, so its name stands at 8
  // + 4 = 12 and its data at 16. The ten bytes compared there are width and height of 4 bytes each
  // (0x80 = 128), then depth and colour type. The explicit string lengths are needed because the
  // literals contain zero bytes. The whole chunk ends at byte 33, which the size check above
  // covers.
  EXPECT_EQ(png->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->body.substr(12, 4), "IHDR");
  EXPECT_EQ(png->body.substr(16, 10), std::string("\0\0\0\x80\0\0\0\x80\x08\x02", 10));

  auto st = send("GET", "/api/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->get_header_value("Content-Type"), kJson);
  ASSERT_EQ(st->body.back(), '\n');
  auto j = nlohmann::json::parse(st->body);
  EXPECT_EQ(j["version"], "1.0.0");
  EXPECT_EQ(j["customWowPath"], tmp.path("game"));
  // Checked on the raw text, because nlohmann::json sorts the members of an object by name and the
  // parsed value can no longer show their order.
  EXPECT_EQ(st->body.rfind("{\"version\":\"1.0.0\",\"os\":", 0), 0u)
      << "records keep their declared member order";
}

// The host name may be in any letter case, but the port has to be there and has to be the server's
// own. The loop below applies this to the page, the emblem and the ping as well, so no route is
// exempt, not even those that need no token.
TEST_F(LocalApiTest, HostMustBeOurOwn) {
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {cat("127.0.0.1:", port), 200},
      {cat("localhost:", port), 200},
      {"127.0.0.1", 403},
      {cat("localhost:", port + 1), 403},
      {cat("attacker.example:", port), 403},
      {cat("LOCALHOST:", port), 200},
      {cat("LocalHost:", port + 1), 403},
      {cat("127.0.0.1:", port, "."), 403},
  };
  for (const std::string path : {"/", "/api/status", "/api/ping", "/emblem.png"}) {
    for (const auto& c : cases) {
      auto res = send("GET", path, "", {{"Host", c.host}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status) << path << " Host " << c.host;
      if (c.status == 403) {
        EXPECT_EQ(res->body, "{\"error\":\"forbidden host\"}\n");
      }
    }
  }
  // A rebound name cannot drive the actions either: of the two quits only the second counts,
  // and a call for the first would have come before it.
  auto quit = send("POST", "/api/quit", "", {{"Host", cat("attacker.example:", port)}});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 403);
  ASSERT_TRUE(send("POST", "/api/quit"));
  // The first wait returns as soon as one call is there. The second gives another call 300 ms to
  // turn up and expects still to see only one; a quit accepted from the refused request would make
  // it two.
  EXPECT_EQ(quits->waitFor(1, 5s).size(), 1u);
  EXPECT_EQ(quits->waitFor(2, 300ms).size(), 1u);
}

TEST_F(LocalApiTest, EveryApiCallButThePingNeedsTheAccessToken) {
  const std::string forbidden = "{\"error\":\"missing or wrong access token\"}\n";
  struct Case {
    std::string method, path;
    int withToken;  // the status with the token; without it every one is 403
  };
  // Several statuses follow from the fixture and the empty body: sync-now is 200 although the
  // upload fails with "boom", browse-folder is 200 although no dialog tool is on the path, and the
  // 400s come from actions that need a JSON object. The 405 and 404 rows show that the token is
  // checked before method and route, since without it they too answer 403.
  const Case cases[] = {
      {"GET", "/api/status", 200},
      {"POST", "/api/status", 405},
      {"POST", "/api/sync-now", 200},
      {"GET", "/api/sync-now", 405},
      {"POST", "/api/autostart", 400},
      {"POST", "/api/config/wow-path", 400},
      {"POST", "/api/config/wow-path/check", 400},
      {"POST", "/api/config/api-key", 400},
      {"POST", "/api/notices", 400},
      {"POST", "/api/browse-folder", 200},
      {"GET", "/api/nothing", 404},
      {"GET", "/api/", 404},
      {"GET", "/api/ping/", 404},
  };
  // As long as the real token, so it is refused for its content and not for its length.
  const std::string wrong(64, 'd');
  for (const auto& c : cases) {
    // Four ways to fail: no credentials, a wrong bearer token, a wrong cookie, and the right token
    // under the cookie name of another port. The last keeps two servers on the same host apart, as
    // browsers do not separate cookies by port.
    for (const httplib::Headers& creds :
         {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer " + wrong}},
          httplib::Headers{{"Cookie", accessCookieName(port) + "=" + wrong}},
          httplib::Headers{{"Cookie", accessCookieName(port + 1) + "=" + token}}}) {
      auto res = send(c.method, c.path, "", creds, false);
      ASSERT_TRUE(res) << c.method << " " << c.path;
      EXPECT_EQ(res->status, 403) << c.method << " " << c.path;
      EXPECT_EQ(res->body, forbidden) << c.method << " " << c.path;
      EXPECT_EQ(res->get_header_value("Content-Type"), kJson);
    }
    // send() adds no bearer token when a Cookie header is present, so the status proves that the
    // cookie alone opens the API.
    auto res = send(c.method, c.path, "", {{"Cookie", accessCookieName(port) + "=" + token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.withToken) << c.method << " " << c.path << " with the cookie";
  }
  // Nothing was run or switched by the refused calls.
  EXPECT_EQ(quits->count(), 0u);

  // The ping, the page and the emblem need none; the ping names the user it serves.
  auto ping = send("GET", "/api/ping", "", {}, false);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, kPing);
  // The header is derived from the token, so a caller that knows the token can tell whose service
  // answers, while the body check below makes sure the token itself is not given away.
  EXPECT_EQ(ping->get_header_value(std::string(kInstanceHeader)), instanceIdentity(token));
  EXPECT_EQ(ping->body.find(token), std::string::npos);
  for (const std::string path : {"/", "/emblem.png"}) {
    auto res = send("GET", path, "", {}, false);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
  }
}

TEST_F(LocalApiTest, OpeningThePageWithItsCodeHandsItTheTokenOnce) {
  auto url = pageOpenURL(port, token,
                         std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  ASSERT_TRUE(url);
  // Cuts off scheme, host and port, since the client wants a path: what remains starts at
  // "/?open=" and includes the code.
  const std::string target = url->substr(url->find("/?open="));
  auto opened = send("GET", target, "", {}, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  const std::string cookie = opened->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, accessCookie(port, token));

  // The cookie as a browser sends it back opens the API.
  auto st = send("GET", "/api/status", "", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  // Cutting at the first ';' leaves only name=value; the attributes behind it are for the browser
  // and are not sent back.
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);

  // A code already used, or one that is no code, still leads to the plain page, no cookie.
  for (const std::string& again : {target, std::string("/?open=1.2.3"), std::string("/?open=")}) {
    auto res = send("GET", again, "", {}, false);
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Set-Cookie")) << again;
    // An empty code counts as none, so the page comes directly with 200. Any other value is
    // redirected with 303, which takes the code out of the address even when it was refused.
    EXPECT_EQ(res->status, again == "/?open=" ? 200 : 303) << again;
  }
}

TEST_F(LocalApiTest, OriginCheckOnActions) {
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  // A missing or empty Origin passes, and blanks around the value are ignored, but the rest must
  // match exactly. Capital letters, https, a closing slash or another port are refused. This is
  // stricter than the Host check, which accepts "LOCALHOST".
  const Case cases[] = {
      {std::nullopt, 200},
      {"", 200},
      {origin("127.0.0.1"), 200},
      {origin("localhost"), 200},
      {cat("  ", origin("localhost"), "\t"), 200},
      {origin("LOCALHOST"), 403},
      {cat("https://127.0.0.1:", port), 403},
      {origin("127.0.0.1") + "/", 403},
      {cat("http://127.0.0.1:", port + 1), 403},
      {"null", 403},
      {"http://attacker.example", 403},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    // Adds the header only when the case has one, so that nullopt (no header at all) and "" (an
    // empty header) stay two different requests.
    if (c.origin) h.emplace("Origin", *c.origin);
    auto res = send("POST", "/api/config/wow-path", "{\"path\":\"\"}", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << (c.origin ? *c.origin : "(none)");
    EXPECT_EQ(res->body,
              c.status == 200 ? "{\"ok\":true}\n" : "{\"error\":\"forbidden origin\"}\n");
  }
  // Method first, then origin, then body.
  auto wrongMethod = send("GET", "/api/autostart", "", {{"Origin", "http://attacker.example"}});
  ASSERT_TRUE(wrongMethod);
  // Each of these two requests is wrong in two ways, and the status shows which check came first:
  // 405 despite the foreign origin here, 403 despite the broken body below.
  EXPECT_EQ(wrongMethod->status, 405);
  auto wrongOrigin =
      send("POST", "/api/autostart", "not json", {{"Origin", "http://attacker.example"}});
  ASSERT_TRUE(wrongOrigin);
  EXPECT_EQ(wrongOrigin->status, 403);
  // The ping answers any origin.
  auto ping = send("POST", "/api/ping", "", {{"Origin", "http://attacker.example"}});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, kPing);
  EXPECT_FALSE(IsAutoStartEnabled());
}

TEST_F(LocalApiTest, AutoStartBodies) {
  const std::string entry = tmp.path("xdg/autostart/grimtally-autosync.desktop");
  struct Case {
    std::string body;
    int status;
    std::string reply;
    bool fileAfter;
  };
  // The rows run in order and build on each other: a refused body must leave the entry as the row
  // before it left it. For the size limit, 4090 blanks plus the 17 bytes of {"enabled":false} make
  // 4107, so the object is cut after 6 bytes and refused. The last row has the same object first,
  // and the 10000 bytes behind it do no harm.
  const Case cases[] = {
      {"{\"enabled\":true}", 200, "{\"enabled\":true,\"ok\":true}\n", true},
      {"{}", 200, "{\"enabled\":false,\"ok\":true}\n", false},
      {"{\"enabled\":true,\"other\":[1,2]}", 200, "{\"enabled\":true,\"ok\":true}\n", true},
      {"", 400, "{\"error\":\"invalid request\"}\n", true},
      {"{\"enabled\":\"yes\"}", 400, "{\"error\":\"invalid request\"}\n", true},
      {"[true]", 400, "{\"error\":\"invalid request\"}\n", true},
      {"{\"enabled\":tru", 400, "{\"error\":\"invalid request\"}\n", true},
      // The object must end within 4096 bytes; what follows it is not read.
      {std::string(4090, ' ') + "{\"enabled\":false}", 400, "{\"error\":\"invalid request\"}\n",
       true},
      {"{\"enabled\":false}" + std::string(10000, 'x'), 200, "{\"enabled\":false,\"ok\":true}\n",
       false},
  };
  for (const auto& c : cases) {
    auto res = send("POST", "/api/autostart", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(res->body, c.reply) << c.body.substr(0, 40);
    EXPECT_EQ(std::filesystem::exists(entry), c.fileAfter) << c.body.substr(0, 40);
  }
  const auto log = watcher->GetStatus().Log;
  ASSERT_GE(log.size(), 2u);
  // The newest entry comes first, so log[0] belongs to the last row, which switched autostart off.
  // The entry for switching it on is older and has to be searched for.
  EXPECT_EQ(log[0].Level, "info");
  EXPECT_EQ(log[0].Message, "Disabled automatic start on login.");
  auto enabled = std::find_if(log.begin(), log.end(), [](const ActivityEntry& e) {
    return e.Message == "Enabled automatic silent start on login.";
  });
  ASSERT_NE(enabled, log.end());
  EXPECT_EQ(enabled->Level, "ok");
}

// The page's switch for desktop notices: kept in config.json, shown in the status, and the
// origin check of every action applies.
TEST_F(LocalApiTest, DesktopNoticesSwitch) {
  const std::string config = watcher->DataDir + "/config.json";
  struct Case {
    std::string body;
    int status;
    std::string reply;
    bool on;
  };
  const Case cases[] = {
      {"{\"enabled\":false}", 200, "{\"enabled\":false,\"ok\":true}\n", false},
      {"{\"enabled\":\"no\"}", 400, "{\"error\":\"invalid request\"}\n", false},
      {"{\"enabled\":true}", 200, "{\"enabled\":true,\"ok\":true}\n", true},
      {"{}", 200, "{\"enabled\":false,\"ok\":true}\n", false},
  };
  for (const auto& c : cases) {
    auto res = send("POST", "/api/notices", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.reply) << c.body;
    // The setting has to agree in three places: the file read afresh, the watcher's memory and the
    // status the page sees. After a refused body, the three must still hold the value of the row
    // before.
    EXPECT_EQ(LoadConfig(watcher->DataDir).DesktopNotices, c.on) << c.body;
    EXPECT_EQ(watcher->GetStatus().DesktopNotices, c.on) << c.body;
    auto status = nlohmann::json::parse(send("GET", "/api/status")->body);
    // The default is true, so a status without this member fails the rows that expect false
    // instead of passing unnoticed.
    EXPECT_EQ(status.value("desktopNotices", true), c.on) << c.body;
  }
  EXPECT_EQ(LoadConfig(watcher->DataDir).CustomWoWPath, tmp.path("game")) << "kept beside it";
  auto foreign =
      send("POST", "/api/notices", "{\"enabled\":true}", {{"Origin", "http://attacker.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The last row left the switch off, so a refused request that had taken effect would show here
  // as true.
  EXPECT_FALSE(LoadConfig(watcher->DataDir).DesktopNotices);
  EXPECT_TRUE(std::filesystem::exists(config));
}

TEST_F(LocalApiTest, AutoStartFailureIsA500WithItsText) {
  // A regular file in the place of a parent folder makes the write fail for any user. Taking away
  // permissions would not stop a test that runs as root.
  tmp.write("blocker", "a file where a folder should be");
  ScopedEnv broken("XDG_CONFIG_HOME", tmp.path("blocker"));
  auto res = send("POST", "/api/autostart", "{\"enabled\":true}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j["error"].get<std::string>().rfind("write autostart entry: ", 0), 0u) << res->body;
}

TEST_F(LocalApiTest, WoWPathBodies) {
  struct Case {
    std::string body;
    int status;
    std::string stored;
  };
  const std::string longPath = "/games/" + std::string(8000, 'w');
  // The rows share one watcher, so "/x" stays stored through the two refused bodies. The limit is
  // larger than the 4096 bytes of autostart: the long path makes a body of 9 + 8007 + 2 = 8018
  // bytes and is saved, while the one of 8218 bytes is refused. A null path acts like a missing
  // one and clears the setting.
  const Case cases[] = {
      {"{\"path\":\"  /games/World of Warcraft/_forever_  \"}", 200,
       "/games/World of Warcraft/_forever_"},
      {"{\"path\":\"" + longPath + "\"}", 200, longPath},
      {"{}", 200, ""},
      {"{\"path\":\"/x\"}", 200, "/x"},
      {"{\"path\":\"/games/" + std::string(8200, 'w') + "\"}", 400, "/x"},
      {"{\"path\":5}", 400, "/x"},
      {"{\"path\":null}", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = send("POST", "/api/config/wow-path", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body.substr(0, 40);
    if (c.status != 200) {
      EXPECT_EQ(res->body, "{\"error\":\"invalid request\"}\n");
    } else if (c.stored.empty()) {
      // An empty path names no folder that could be missing, so the reply has no warning.
      EXPECT_EQ(res->body, "{\"ok\":true}\n");
    } else {
      // None of these folders exists: saved, and said so.
      auto j = nlohmann::json::parse(res->body);
      EXPECT_EQ(j["ok"], true);
      EXPECT_TRUE(j["warning"].get<std::string>().starts_with("Nothing was found at /"));
    }
    EXPECT_EQ(watcher->GetStatus().CustomWoWPath, c.stored) << c.body.substr(0, 40);
  }
}

TEST_F(LocalApiTest, AGameFolderWithFilesIsSavedWithoutAWarning) {
  const std::string game = tmp.mkdir("game/_forever_");
  tmp.write("game/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua", "GrimtallyDB = {}\n");
  auto res = send("POST", "/api/config/wow-path", nlohmann::json{{"path", game}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  res = send("POST", "/api/config/wow-path", nlohmann::json{{"path", tmp.mkdir("empty")}}.dump());
  ASSERT_TRUE(res);
  // The empty folder exists, so the warning differs from that for a missing one: it names the
  // files that were looked for. The same text has to reach the activity log as a warning, which
  // the loop below checks.
  auto j = nlohmann::json::parse(res->body);
  EXPECT_TRUE(j["warning"].get<std::string>().starts_with("No Grimtally.lua or Emberhollow.lua"))
      << res->body;
  bool logged = false;
  for (const auto& e : watcher->GetStatus().Log)
    logged |= e.Level == "warn" && e.Message == j["warning"].get<std::string>();
  EXPECT_TRUE(logged);
}

// The key is taken from the page, kept with the other settings and never sent back.
TEST_F(LocalApiTest, APIKeyBodies) {
  const std::string configFile = tmp.path("data/config.json");
  struct Case {
    std::string body;
    int status;
    std::string stored;  // the key in config.json after the request ("" for none)
    std::string end;     // what the status shows of it
  };
  const std::string key = "gt_live_7f3a9c2e11d4-4bb0";
  // Refused keys leave the first one in place, so these rows go on expecting it. Blanks around a
  // key are trimmed, but blanks or line breaks inside it, letters outside ASCII, a number and an
  // oversized body are refused. The status shows the last four characters of the long key and
  // nothing of the six-character one, of which four would give away most. An empty object removes
  // the key.
  const Case cases[] = {
      {nlohmann::json{{"key", "  " + key + "\t"}}.dump(), 200, key, "4bb0"},
      {"{\"key\":\"with a space\"}", 400, key, "4bb0"},
      {nlohmann::json{{"key", "abc\r\nX-Extra: 1"}}.dump(), 400, key, "4bb0"},
      {nlohmann::json{{"key", "k\u00e9y"}}.dump(), 400, key, "4bb0"},
      {"{\"key\":5}", 400, key, "4bb0"},
      {"{\"key\":\"" + std::string(5000, 'k') + "\"}", 400, key, "4bb0"},
      {"{\"key\":\"short1\"}", 200, "short1", ""},
      {"{}", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto res = send("POST", "/api/config/api-key", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, "{\"ok\":true}\n");
    }
    const auto saved = nlohmann::json::parse(testing::slurp(configFile));
    EXPECT_EQ(saved.value("apiKey", ""), c.stored);
    // Setting the key keeps the other settings in use.
    EXPECT_EQ(saved.value("customWowPath", ""), tmp.path("game"));
    const StatusSnapshot st = watcher->GetStatus();
    EXPECT_EQ(st.APIKeySet, !c.stored.empty());
    EXPECT_EQ(st.APIKeyEnd, c.end);
    auto status = send("GET", "/api/status");
    ASSERT_TRUE(status);
    // Without this guard the last row would fail: find("") succeeds at position 0 of every string.
    if (!c.stored.empty()) {
      EXPECT_EQ(status->body.find(c.stored), std::string::npos);
    }
  }
  auto bad = send("POST", "/api/config/api-key", "{\"key\":\"with a space\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(nlohmann::json::parse(bad->body)["error"],
            "An API key is letters, digits and signs without spaces: paste it again as your "
            "Grimtally account shows it.");
  for (const auto& e : watcher->GetStatus().Log) EXPECT_EQ(e.Message.find(key), std::string::npos);
  // Like every action, only our own pages may set it.
  auto foreign = send("POST", "/api/config/api-key", "{\"key\":\"x\"}",
                      {{"Origin", "http://attacker.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto get = send("GET", "/api/config/api-key");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

// Before a path is saved the page hears which files watched now it would no longer find.
TEST_F(LocalApiTest, PathCheckNamesTheFilesThatWouldStop) {
  const std::string other = tmp.mkdir("other");
  auto check = [&](const std::string& path) {
    auto res = send("POST", "/api/config/wow-path/check", nlohmann::json{{"path", path}}.dump());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and is not allowed
    // in a lambda that returns one. On failure a null value goes back, which then fails the
    // comparison of the caller.
    EXPECT_TRUE(res);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  };
  // The fixture watches game/Grimtally.lua as account Default.
  for (int i = 0; i < 500 && watcher->GetStatus().Files.empty(); ++i)
    std::this_thread::sleep_for(10ms);
  // Both sides are parsed, so member order and spacing do not matter. The path goes through
  // nlohmann's dump() to be quoted and escaped like the one in the answer.
  EXPECT_EQ(check(other), nlohmann::json::parse(cat(
                              R"({"found":0,"ok":true,"stopping":[{"account":"Default","path":)",
                              nlohmann::json(tmp.path("game/Grimtally.lua")).dump(), "}]}")));
  EXPECT_EQ(check(tmp.path("game")),
            nlohmann::json::parse(R"({"found":1,"ok":true,"stopping":[]})"));
  EXPECT_EQ(watcher->GetStatus().CustomWoWPath, tmp.path("game")) << "a check saves nothing";
  auto bad = send("POST", "/api/config/wow-path/check", "{\"path\":1}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(LocalApiTest, SyncNowPassesForceAndReportsFailureAs200) {
  struct Case {
    std::string body;
    bool forced;
  };
  // Unlike autostart, this action refuses no body: whatever does not read as an object with force
  // set to true runs an ordinary sync. In the last row 4096 blanks fill the part that is read, so
  // the flag behind them is not seen.
  const Case cases[] = {
      {"", false},
      {"{\"force\":true}", true},
      {"{}", false},
      {"{\"force\":true} and then more", true},
      {"{\"force\":\"yes\"}", false},
      {"not json", false},
      {std::string(4096, ' ') + "{\"force\":true}", false},
  };
  setUploadError("sync <Iron Vow> (A) batch 1/1 failed: HTTP 500 & more");
  for (const auto& c : cases) {
    const auto before = upload.calls().size();
    auto res = send("POST", "/api/sync-now", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Members in key order, with the HTML-safe escapes.
    EXPECT_EQ(res->body,
              "{\"error\":\"sync \\u003cIron Vow\\u003e (A) batch 1/1 failed: HTTP 500 \\u0026 "
              "more\",\"ok\":false}\n");
    auto calls = upload.calls();
    // Exactly one more upload per request: none would mean that the request was answered without a
    // cycle, two that a cycle ran twice.
    ASSERT_EQ(calls.size(), before + 1) << c.body.substr(0, 40);
    EXPECT_EQ(calls.back(), c.forced) << c.body.substr(0, 40);
  }
  // An empty error makes the fake succeed, so the reply shrinks to the plain ok.
  setUploadError("");
  auto ok = send("POST", "/api/sync-now", "{\"force\":true}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{\"ok\":true}\n");
}

TEST_F(LocalApiTest, WaitingRequestsNeverHoldUpStatusOrPing) {
  // A folder dialog that stays open until the test closes it, and uploads that hang.
  std::string fifo = tmp.path("dialog.fifo");
  // The stub's read blocks on this pipe until someone opens it for writing and sends a line, which
  // keeps the dialog open for exactly as long as the test wants.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string stub = tmp.write(
      "bin/zenity", cat("#!/bin/sh\nread line < '", fifo, "'\nprintf '%s\\n' \"$line\"\n"));
  ::chmod(stub.c_str(), 0755);
  holdUploads();

  // One folder dialog and 40 syncs, 41 requests that stay unanswered together. Each runs on a
  // thread of its own, because send() blocks until its answer arrives.
  std::vector<std::future<httplib::Result>> waiting;
  waiting.push_back(
      std::async(std::launch::async, [this] { return send("POST", "/api/browse-folder"); }));
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(
        std::async(std::launch::async, [this] { return send("POST", "/api/sync-now"); }));
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    auto st = send("GET", "/api/status");
    ASSERT_TRUE(st) << "status starved by waiting requests";
    EXPECT_EQ(st->status, 200);
    auto ping = send("GET", "/api/ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, kPing);
  }
  for (auto& w : waiting) {
    // A wait of zero only asks for the state: timeout means still pending. Without this check the
    // test could pass with requests that had failed at once and held nothing up.
    EXPECT_EQ(w.wait_for(0s), std::future_status::timeout) << "a waiting request ended early";
  }

  // The temporary stream opens the pipe, writes the line and closes it at the end of the
  // statement; the stub then prints the line and exits.
  std::ofstream(fifo) << "/games/picked folder\n";
  auto picked = waiting[0].get();
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->body, "{\"ok\":true,\"path\":\"/games/picked folder\"}\n");
  // Stopping the service ends the waits at once; the cycle itself goes on in the watcher.
  serviceCtx.cancel();
  // The uploads are still held here, so these answers can come only from the cancelled context and
  // not from a finished cycle.
  for (std::size_t i = 1; i < waiting.size(); ++i) {
    auto r = waiting[i].get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"error\":\"context canceled\",\"ok\":false}\n");
  }
}

TEST_F(LocalApiTest, WaitingRequestsAreCappedAndAClientThatLeavesFreesItsPlace) {
  holdUploads();
  const std::string syncNow =
      rawRequest(port, "POST", "/api/sync-now", token, "Content-Length: 2\r\n\r\n{}");
  std::vector<std::unique_ptr<testing::RawConn>> waiting;
  for (int i = 0; i < 64; ++i) {
    // Raw connections, because the test has to send without waiting for an answer and later hang
    // up without having read one.
    waiting.push_back(std::make_unique<testing::RawConn>(port));
    ASSERT_TRUE(waiting.back()->send(syncNow));
  }
  std::this_thread::sleep_for(200ms);
  testing::RawConn oneTooMany(port);
  ASSERT_TRUE(oneTooMany.send(syncNow));
  // The 64 requests above take every waiting place, so number 65 is refused at once instead of
  // joining the queue. The status call after it shows that the cap still leaves room for ordinary
  // requests.
  EXPECT_EQ(testing::bodyOf(oneTooMany.readResponse(5s)),
            "{\"error\":\"too many requests waiting\"}\n");
  auto st = send("GET", "/api/status");
  ASSERT_TRUE(st) << "the status found no worker";
  EXPECT_EQ(st->status, 200);

  // Clients that give up end their waits, and their places go to new requests.
  waiting.clear();
  bool admitted = false;
  // The server notices the closed connections a little later, so the test tries up to 100 times. A
  // refusal arrives as text, whereas an admitted request stays silent for the 100 ms and reads as
  // empty.
  for (int i = 0; i < 100 && !admitted; ++i) {
    testing::RawConn again(port);
    ASSERT_TRUE(again.send(syncNow));
    admitted = again.readResponse(100ms).empty();  // waits for the cycle instead of a refusal
  }
  EXPECT_TRUE(admitted);
}

TEST_F(LocalApiTest, BrowseFolderOutcomes) {
  const std::string typeIt = ". Type the folder's path in the box below and click Save Path.";
  struct Case {
    std::string script;  // empty: no dialog tool installed
    std::string reply;
  };
  // Exit status 1 has two meanings: with nothing on stderr the user has cancelled, with a message
  // the tool has failed. A blank line on success also counts as cancelled, and blanks around a
  // chosen path are trimmed. Every outcome is a 200, and the failures add the hint to type the
  // path instead.
  const Case cases[] = {
      {"printf '/games/wow/_forever_\\n'", "{\"ok\":true,\"path\":\"/games/wow/_forever_\"}\n"},
      {"printf '  /games/a&b<c>  \\n'",
       "{\"ok\":true,\"path\":\"/games/a\\u0026b\\u003cc\\u003e\"}\n"},
      {"exit 1", "{\"cancelled\":true,\"ok\":false}\n"},
      {"printf '\\n'", "{\"cancelled\":true,\"ok\":false}\n"},
      {"echo broken >&2; exit 3",
       "{\"error\":\"The folder picker could not open: exit status 3: broken" + typeIt +
           "\",\"ok\":false}\n"},
      {"echo 'cannot open display: :0' >&2; exit 1",
       "{\"error\":\"The folder picker could not open: exit status 1: cannot open display: :0" +
           typeIt + "\",\"ok\":false}\n"},
      {"",
       "{\"error\":\"The folder picker could not open: neither zenity nor kdialog, which show "
       "the folder picker, is installed" +
           typeIt + "\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    // Takes away the stub of the row before; otherwise the row with an empty script would still
    // find a dialog tool.
    std::filesystem::remove(tmp.path("bin/zenity"));
    if (!c.script.empty()) {
      std::string stub = tmp.write("bin/zenity", "#!/bin/sh\n" + c.script + "\n");
      ::chmod(stub.c_str(), 0755);
    }
    auto res = send("POST", "/api/browse-folder", "{\"ignored\":true}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply) << c.script;
  }
}

// The dialog opens in the folder the custom path names, "~" expanded.
TEST_F(LocalApiTest, BrowseFolderStartsAtTheCustomPath) {
  ScopedEnv home("HOME", tmp.mkdir("home"));
  const std::string game = tmp.mkdir("home/games/_forever_");
  // Writes each argument on a line of its own, so the search below, with a line break at both
  // ends, matches one whole argument and not part of a longer one. The stub prints nothing to
  // stdout, so no folder is chosen and only the log matters.
  std::string stub = tmp.write("bin/zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$STUB_LOG\"\n");
  ::chmod(stub.c_str(), 0755);
  ASSERT_TRUE(watcher->SetCustomWoWPath(Context::background(), "~/games/_forever_"));
  ASSERT_TRUE(send("POST", "/api/browse-folder"));
  EXPECT_NE(testing::slurp(tmp.path("stub.log")).find("\n--filename=" + game + "/\n"),
            std::string::npos)
      << testing::slurp(tmp.path("stub.log"));
}

TEST_F(LocalApiTest, QuitAnswersFirstThenCallsOnQuit) {
  auto res = send("POST", "/api/quit", "", {{"Origin", origin("127.0.0.1")}});
  // Taken after the reply has been read, on the same steady clock that record() uses, so the two
  // tick counts can be compared directly.
  const auto answered = std::chrono::steady_clock::now().time_since_epoch().count();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  const auto calls = quits->waitFor(1, 5s);
  ASSERT_EQ(calls.size(), 1u) << "OnQuit never ran";
  EXPECT_GT(calls[0], answered) << "OnQuit ran before the reply arrived";
}

TEST_F(LocalApiTest, BodylessPostWithoutLengthIsAnsweredAtOnce) {
  // A POST with neither Content-Length nor Transfer-Encoding has an empty body; it must
  // not wait for the client to close the connection.
  for (const std::string path : {"/api/quit", "/api/sync-now", "/api/autostart"}) {
    // The connection stays open while the reply is read, so a server that took the end of the
    // connection for the end of the body would send nothing within the 5 s. Quit can come first in
    // the list because OnQuit here only records the call.
    testing::RawConn c(port);
    ASSERT_TRUE(c.send(rawRequest(port, "POST", path, token)));
    const std::string reply = c.readResponse(5s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << path << ": no answer";
    // Only the start of a JSON object is checked, as the three routes differ in their replies:
    // autostart, for one, refuses an empty body.
    EXPECT_EQ(testing::bodyOf(reply).rfind("{\"", 0), 0u) << path << ": " << reply;
  }
}

TEST_F(LocalApiTest, LargeAndFormBodiesGetTheJSONAnswersOfOtherBodies) {
  auto post = [this](const std::string& path, std::string_view type, const std::string& body) {
    testing::RawConn c(port);
    EXPECT_TRUE(c.send(rawRequest(
        port, "POST", path, token,
        cat("Content-Type: ", type, "\r\nContent-Length: ", body.size(), "\r\n\r\n", body))));
    return c.readResponse(10s);
  };
  const std::string form = "path=" + std::string(9000, 'w');
  struct Case {
    std::string path, type, body;
    int status;
    std::string reply;
  };
  // A form body gets no special treatment: it is not a JSON object, so the two settings refuse it,
  // while sync-now runs unforced and reports the fixture's "boom". Bodies of about 9000 bytes
  // still reach these actions; the one of 100 x 1024 = 102400 bytes is turned away with 413.
  const Case cases[] = {
      {"/api/config/wow-path", "application/x-www-form-urlencoded", form, 400,
       "{\"error\":\"invalid request\"}\n"},
      {"/api/autostart", "application/x-www-form-urlencoded", "enabled=" + std::string(9000, '1'),
       400, "{\"error\":\"invalid request\"}\n"},
      {"/api/sync-now", "application/x-www-form-urlencoded", form, 200,
       "{\"error\":\"boom\",\"ok\":false}\n"},
      {"/api/config/wow-path", "application/json", std::string(100 * 1024, ' '), 413,
       "{\"error\":\"request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = post(c.path, c.type, c.body);
    EXPECT_EQ(answer.rfind(cat("HTTP/1.1 ", c.status, " "), 0), 0u) << c.path << ": " << answer;
    EXPECT_NE(answer.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos)
        << c.path;
    EXPECT_EQ(testing::bodyOf(answer), c.reply) << c.path;
  }
}

class LocalApiWithoutOnQuit : public LocalApiTest {
  bool withOnQuit() override { return false; }
};

// With no callback set, the reply must be the same as usual, and the ping afterwards shows that
// the server did not stop by itself.
TEST_F(LocalApiWithoutOnQuit, QuitIsAnsweredAndChangesNothing) {
  auto res = send("POST", "/api/quit");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  EXPECT_TRUE(send("GET", "/api/ping")) << "still serving";
}

// A file where the data folder should be: the game folder cannot be saved.
class LocalApiUnwritableData : public LocalApiTest {
  // A path below a regular file can be neither created nor written, whoever runs the test. The
  // watcher still starts and uploads, as the check in start() requires; only saving fails.
  std::string dataDir() override {
    tmp.write("blocker", "a file where the data folder should be");
    return tmp.path("blocker/data");
  }
};

TEST_F(LocalApiUnwritableData, FailedSaveOfTheGameFolderIsA500) {
  auto res = send("POST", "/api/config/wow-path", "{\"path\":\"/games/wow\"}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  auto j = nlohmann::json::parse(res->body);
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  // The new path is in use although the save failed, so a 500 here does not mean that the old
  // folder is still being watched.
  EXPECT_EQ(watcher->GetStatus().CustomWoWPath, "/games/wow") << "the path stays in use in memory";
}

TEST(LocalHTTPServer, PortIsHeldExclusively) {
  LocalHTTPServer first;
  ASSERT_TRUE(first.bind(0));
  LocalHTTPServer second;
  // The first server still holds the port, so the second bind must fail and return the address
  // together with the system's reason.
  auto st = second.bind(first.port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            cat("listen tcp 127.0.0.1:", first.port(), ": bind: address already in use"));
}

TEST(LocalHTTPServer, ShutdownBeforeServeEndsServe) {
  LocalHTTPServer server;
  ASSERT_TRUE(server.bind(0));
  // The shutdown has to be remembered: a serve() that starts afterwards must return at once, and
  // with success, instead of waiting for a signal that has already gone by.
  server.shutdown();
  auto done = std::async(std::launch::async, [&] { return server.serve(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace grimtally
