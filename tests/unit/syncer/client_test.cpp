#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "support/standin.h"
#include "support/temp_tree.h"
#include "syncer/client.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;
using grimtally::testing::Standin;
using grimtally::testing::StandinOptions;

// Gives the same value at each call, so encodeJSON(smallPayload()) can later be compared byte for
// byte with what a request carried. A clock reading or random value in here would break those
// comparisons.
SyncPayload smallPayload() {
  SyncPayload p;
  p.GuildName = "Iron Wolves";
  p.Faction = "A";
  p.Source = "desktop-autosync";
  p.Finalize = true;
  SyncMatchInput m;
  m.Owner = "Thrall";
  m.Bracket = 19;
  m.BG = "WSG";
  m.T = 1700000000;
  p.Matches.push_back(m);
  return p;
}

// A client that retries quickly, so the failure table runs in milliseconds.
std::shared_ptr<SyncClient> fastClient(const std::string& url, std::int64_t attempts = 3) {
  // With these settings the waits run 1, 2, 4 ms and stay at 4. A Retry-After is in whole seconds,
  // which is above the 4 ms cap, so no server delay can slow a test that uses this client.
  auto c = NewSyncClient(url, "");
  c->MaxAttempts = attempts;
  c->BaseBackoff = 1ms;
  c->MaxBackoff = 4ms;
  return c;
}

#ifdef _WIN32
using socklen_t = int;
// A Winsock socket is closed by closesocket; this overload lets unusedLoopbackPort close its
// socket with the same line on both systems.
int close(SOCKET s) { return ::closesocket(s); }
#endif

// Finds a port on which nothing listens: the system picks a free one at bind, and closing the
// socket frees it again. Nothing reserves the number afterwards, so use it at once.
int unusedLoopbackPort() {
#ifdef _WIN32
  // Winsock refuses socket() until WSAStartup has run in the process. The static's initializer
  // runs it once, however many times a port is asked for.
  static const bool up = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)up;
#endif
  auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0, which asks bind for any free port; getsockname below then
  // tells which one was given.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  // The port is held in network byte order and must be turned round before it goes into a URL as a
  // number.
  return ntohs(a.sin_port);
}

TEST(NewSyncClient, TrimsURLAndKey) {
  struct Case {
    const char* url;
    const char* key;
    std::string wantURL;
    std::string wantKey;
  };
  const Case cases[] = {
      {"https://example.test", "k", "https://example.test", "k"},
      {"  https://example.test//  ", "  secret \t", "https://example.test", "secret"},
      {"https://example.test/api///", "", "https://example.test/api", ""},
      {"   ", "   ", std::string(kDefaultAPIURL), ""},
      {"", "", std::string(kDefaultAPIURL), ""},
  };
  for (const auto& c : cases) {
    auto client = NewSyncClient(c.url, c.key);
    EXPECT_EQ(client->BaseURL, c.wantURL) << quote(c.url);
    EXPECT_EQ(client->APIKey, c.wantKey) << quote(c.key);
    // These defaults apply to each client made with NewSyncClient, and several tests below lean on
    // them, such as the four attempts that let three scripted failures still end in success.
    EXPECT_EQ(client->MaxAttempts, 4);
    EXPECT_EQ(client->BaseBackoff, 2s);
    EXPECT_EQ(client->MaxBackoff, 30s);
    // Callers reach through HTTPClient to set a CA file before the first request, so it must exist
    // from the start.
    EXPECT_NE(client->HTTPClient, nullptr);
  }
}

TEST(ParseRetryAfter, OnlyPositiveIntegersAskForADelay) {
  struct Case {
    const char* value;
    std::chrono::seconds want;
  };
  // 0 s stands for "no delay asked", so a value that cannot be used and a plain "0" come out
  // alike, and the caller falls back on its own back-off. HTTP also allows a date in this header;
  // it is treated like any other text that is not a whole number.
  const Case cases[] = {
      {"5", 5s},
      {"  7 ", 7s},
      {"+3", 3s},
      {"120", 120s},
      {"0", 0s},
      {"-4", 0s},
      {"", 0s},
      {"   ", 0s},
      {"1.5", 0s},
      {"5s", 0s},
      {"abc", 0s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},
      {"99999999999999999999999", 0s},  // out of range is not a number
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value), c.want) << quote(c.value);
}

TEST(RetryWait, ServerDelayWithinCapElseRunningBackoff) {
  struct Case {
    std::chrono::seconds server;
    std::chrono::milliseconds backoff;
    std::chrono::milliseconds cap;
    std::chrono::milliseconds want;
  };
  // The server's delay counts when it is above zero and at most the cap; otherwise the wait is the
  // smaller of back-off and cap. So 120 s against a 30 s cap gives the 2 s back-off, while a 64 s
  // back-off gives 30 s.
  const Case cases[] = {
      {0s, 2000ms, 30000ms, 2000ms},    // no delay asked: the running back-off
      {5s, 2000ms, 30000ms, 5000ms},    // the server's delay
      {30s, 2000ms, 30000ms, 30000ms},  // exactly the cap still counts
      {120s, 2000ms, 30000ms, 2000ms},  // above the cap: ignored, not clamped
      {0s, 64000ms, 30000ms, 30000ms},  // the back-off never exceeds the cap
      {1s, 4ms, 500ms, 4ms},            // 1 s is above a 500 ms cap
  };
  for (const auto& c : cases)
    EXPECT_EQ(retryWait(c.server, c.backoff, c.cap), c.want)
        << c.server.count() << "s " << c.backoff.count() << "ms cap " << c.cap.count();
}

TEST(PostChunkWithRetry, FailureTable) {
  Standin svc;
  ASSERT_TRUE(svc.ok());
  // Longer than both cuts, 180 bytes for a retryable error and 240 for a final one, so either
  // shows up in the text.
  const std::string longText(500, 'z');
  struct Case {
    const char* name;
    std::string action;  // scripted for every attempt
    std::string wantError;
    // For answers that fail to decode, just the start of the message is fixed; what follows the
    // prefix is left open.
    bool prefixOnly;
    bool final;  // not retried: one request only
  };
  // The two split-character rows put the character across the cut. 179 letters and a two-byte
  // character make 181 bytes: a cut at 180 would keep half of it, so 179 bytes remain. 238 letters
  // and a three-byte character make 241: a cut at 240 would keep two of its three bytes, so 238
  // remain. Note also that an HTTP 200 can fail: with ok false it is final, but when it cannot be
  // decoded it is retried.
  const Case cases[] = {
      {"503 with body", R"({"status":503,"body":"  down for maintenance \n"})",
       "server temporarily unavailable (HTTP 503): down for maintenance", false, false},
      {"500 without body uses the status line", R"({"status":500})",
       "server temporarily unavailable (HTTP 500): 500 Internal Server Error", false, false},
      {"429", R"({"status":429,"body":"slow down"})",
       "server temporarily unavailable (HTTP 429): slow down", false, false},
      {"retryable body cut at 180 bytes", R"({"status":502,"body":")" + longText + R"("})",
       "server temporarily unavailable (HTTP 502): " + longText.substr(0, 180) + "...", false,
       false},
      {"400 with trimmed body", R"({"status":400,"body":"  bad payload\n"})",
       "HTTP 400: bad payload", false, true},
      {"404 without body", R"({"status":404})", "HTTP 404: 404 Not Found", false, true},
      {"407 from a proxy that wants a sign-in",
       R"({"status":407,"body":"<html><body>Please log in</body></html>"})",
       "HTTP 407: a proxy on the way asks for a sign-in (Proxy Authentication Required), which "
       "Grimtally AutoSync cannot give; have the proxy let the service's address through "
       "without one",
       false, true},
      {"final body cut at 240 bytes", R"({"status":422,"body":")" + longText + R"("})",
       "HTTP 422: " + longText.substr(0, 240) + "...", false, true},
      // A character that would be split by the cut is left out whole.
      {"retryable cut before a split character",
       R"({"status":503,"body":")" + longText.substr(0, 179) + "\u00e9" + R"("})",
       "server temporarily unavailable (HTTP 503): " + longText.substr(0, 179) + "...", false,
       false},
      {"final cut before a split character",
       R"({"status":409,"body":")" + longText.substr(0, 238) + "\u65e5" + R"("})",
       "HTTP 409: " + longText.substr(0, 238) + "...", false, true},
      {"ok false with error", R"({"okFalse":true,"error":"guild is locked"})",
       "HTTP 200: guild is locked", false, true},
      {"ok false without error", R"({"okFalse":true})", "HTTP 200: sync rejected by server", false,
       true},
      {"not JSON", R"({"notJson":true})", "invalid JSON response from server: ", true, false},
      {"answer over 262144 bytes is cut and fails to decode", R"({"huge":true})",
       "invalid JSON response from server: ", true, false},
      {"connection cut mid-answer", R"({"cut":true})", "invalid JSON response from server: ", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the record of requests, so the count below is this row's alone; a final row also
    // leaves two of its three scripted answers unused.
    svc.reset();
    svc.script("[" + c.action + "," + c.action + "," + c.action + "]");
    auto client = fastClient(svc.url(), 3);
    auto r = client->postChunkWithRetry(Context::background(), smallPayload());
    ASSERT_FALSE(r.has_value());
    if (c.prefixOnly)
      EXPECT_TRUE(r.error().text().starts_with(c.wantError)) << r.error().text().substr(0, 300);
    else
      EXPECT_EQ(r.error().text(), c.wantError);
    EXPECT_EQ(isNonRetryable(r.error()), c.final);
    // A final error must stop after the first request, while a retryable one uses up all three
    // attempts and then returns the last error.
    EXPECT_EQ(svc.requests().size(), c.final ? 1u : 3u);
    // No row may leave an accepted payload behind, not even those where the answer was a 200 that
    // could not be read.
    EXPECT_TRUE(svc.bodies().empty());
  }
}

TEST(PostChunkWithRetry, RecoversAfterRetryableFailures) {
  Standin svc;
  ASSERT_TRUE(svc.ok());
  // Three different retryable failures in a row: a status, an answer that does not decode and a
  // connection cut. The fourth and last attempt finds the queue empty and succeeds.
  svc.script(R"([{"status":503},{"notJson":true},{"cut":true}])");
  auto client = fastClient(svc.url(), 4);
  auto r = client->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->OK);
  ASSERT_TRUE(r->Ingested.has_value());
  EXPECT_EQ(r->Ingested->RowsChanged, 1);
  EXPECT_TRUE(r->Recomputed);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Every attempt carries the same bytes.
  for (const auto& q : reqs) EXPECT_EQ(q.body, encodeJSON(smallPayload()));
  // Four requests arrived but one payload was accepted, so the retries did not deliver the match
  // twice.
  ASSERT_EQ(svc.bodies().size(), 1u);
  EXPECT_EQ(svc.bodies()[0], encodeJSON(smallPayload()));
}

TEST(PostChunkWithRetry, SendsTheRequestTheServiceExpects) {
  Standin svc;
  ASSERT_TRUE(svc.ok());
  for (const char* key : {"", "   "}) {
    svc.reset();
    // The slashes added here must be trimmed before the path is joined on, or the path seen below
    // would not be exactly /api/sync.
    auto client = NewSyncClient(svc.url() + "//", key);
    auto r = client->postChunkWithRetry(Context::background(), smallPayload());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/sync");
    EXPECT_EQ(reqs[0].query, "");
    EXPECT_EQ(reqs[0].contentType, "application/json");
    EXPECT_EQ(reqs[0].userAgent, "GrimtallyAutoSync/1.0.0");
    // A blank key leaves the header out altogether; an empty "Bearer " would count as a header
    // that is present.
    EXPECT_FALSE(reqs[0].hasAuthorization) << "key " << quote(key);
  }
}

TEST(PostChunkWithRetry, KeyTravelsOnlyInTheAuthorizationHeader) {
  const std::string key = "gt-secret-4711";
  StandinOptions opts;
  opts.apiKey = key;
  Standin svc(opts);
  ASSERT_TRUE(svc.ok());

  auto good = NewSyncClient(svc.url(), "  " + key + " ");
  auto r = good->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_TRUE(r.has_value()) << r.error().text();

  auto wrong = NewSyncClient(svc.url(), "gt-secret-0000");
  // The other two clients keep their default of four attempts.
  wrong->MaxAttempts = 1;
  auto w = wrong->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "HTTP 401: missing or wrong API key");
  // Error text may end up in front of a user or in a log, so it must not repeat any part of the
  // key.
  EXPECT_EQ(w.error().text().find("gt-secret"), std::string::npos);

  auto none = NewSyncClient(svc.url(), "");
  auto n = none->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().status(), 401);

  auto reqs = svc.requests();
  // One request for each client. The client without a key had four attempts to use, so this total
  // also shows that a 401 is not retried.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].authorization, "Bearer " + key);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.body.find("gt-secret"), std::string::npos);
    EXPECT_EQ(q.query.find("gt-secret"), std::string::npos);
    EXPECT_EQ(q.userAgent.find("gt-secret"), std::string::npos);
  }
}

TEST(PostChunkWithRetry, KeyWithLineBreakIsRefusedWithoutShowingIt) {
  // A line break in a header value would end the Authorization line and make the rest a header of
  // its own. The client therefore has to refuse such a key before it sends anything.
  auto client = NewSyncClient("http://127.0.0.1:1", "abc\r\nX-Injected: 1");
  auto r = client->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_FALSE(r.has_value());
  // A refused connection would be retryable, as a test further down shows, so a final error with
  // status 0 means that the key was the reason and not the port.
  EXPECT_TRUE(isNonRetryable(r.error()));
  EXPECT_EQ(r.error().status(), 0);
  EXPECT_TRUE(r.error().text().starts_with("HTTP 0: ")) << r.error().text();
  EXPECT_EQ(r.error().text().find("Injected"), std::string::npos) << r.error().text();
}

TEST(PostChunkWithRetry, UnusableURLIsNotRetried) {
  // A scheme that is not HTTP, no scheme, and an IPv6 bracket left open. Trying again cannot mend
  // an address, so the error is final although four attempts were allowed; "HTTP 0" marks a final
  // error that came without an answer.
  for (const char* url : {"ftp://127.0.0.1/x", "no scheme at all", "http://[::1"}) {
    auto client = fastClient(url, 4);
    auto r = client->postChunkWithRetry(Context::background(), smallPayload());
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(isNonRetryable(r.error())) << url << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("HTTP 0: ")) << r.error().text();
  }
}

TEST(PostChunkWithRetry, ConnectionRefusedIsRetriedAndReturnsTheTransportError) {
  auto client = fastClient(cat("http://127.0.0.1:", unusedLoopbackPort()), 2);
  auto r = client->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_FALSE(r.has_value());
  // The attempts are used up, yet the error keeps its retryable kind: the service may be back
  // later, so a caller can tell this from a rejected payload.
  EXPECT_FALSE(isNonRetryable(r.error()));
  EXPECT_FALSE(r.error().text().empty());
}

// Arrival times at the stand-in show which wait was used; the margins are wide on purpose.
TEST(PostChunkWithRetry, WaitsHonourRetryAfterAndTheRunningBackoff) {
  Standin svc;
  ASSERT_TRUE(svc.ok());
  auto client = NewSyncClient(svc.url(), "");
  client->BaseBackoff = 50ms;
  // The cap lies between the two scripted delays, so the 1 s is followed and the 5 s is not.
  client->MaxBackoff = 1500ms;

  // Server delay 1 s first; the back-off doubled meanwhile, so the next wait is 100 ms.
  svc.script(R"([{"status":503,"retryAfter":"1"},{"status":503},{"status":429,"retryAfter":"5"}])");
  auto r = client->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto q = svc.requests();
  ASSERT_EQ(q.size(), 4u);
  // The server's 1 s takes the place of the 50 ms back-off; the 50 ms missing from the bound allow
  // for coarse clocks.
  EXPECT_GE(q[1].atMs - q[0].atMs, 950);
  EXPECT_GE(q[2].atMs - q[1].atMs, 90);
  // The second 503 names no delay. A wait of 1 s here would mean that the delay of the answer
  // before it had been carried over.
  EXPECT_LT(q[2].atMs - q[1].atMs, 900);
  // 5 s is above the 1.5 s cap: ignored, the running back-off (200 ms) is used.
  EXPECT_GE(q[3].atMs - q[2].atMs, 190);
  // Cutting the 5 s down to the cap would wait 1500 ms, so a bound below that tells ignoring from
  // clamping.
  EXPECT_LT(q[3].atMs - q[2].atMs, 1400);
}

TEST(PostChunkWithRetry, EffectiveSettings) {
  Standin svc;
  ASSERT_TRUE(svc.ok());
  const std::string down = R"({"status":503})";

  // MaxAttempts 0 behaves as 1.
  svc.script("[" + down + "," + down + "]");
  auto once = fastClient(svc.url(), 0);
  EXPECT_FALSE(once->postChunkWithRetry(Context::background(), smallPayload()).has_value());
  // Taken literally, zero attempts would send nothing; the one request shows that the payload is
  // tried once.
  EXPECT_EQ(svc.requests().size(), 1u);

  // BaseBackoff 0 behaves as 2 s: a 400 ms deadline ends the first wait.
  svc.reset();
  svc.script("[" + down + "," + down + "]");
  auto zeroBase = NewSyncClient(svc.url(), "");
  zeroBase->BaseBackoff = 0ms;
  auto ctx = Context::withTimeout(Context::background(), 400ms);
  auto r = zeroBase->postChunkWithRetry(ctx, smallPayload());
  ctx.cancel();
  ASSERT_FALSE(r.has_value());
  // With a zero base taken literally, both scripted failures would be over well within 400 ms and
  // the third attempt would succeed. The deadline error and the single request show that the
  // client was still in its first wait.
  EXPECT_EQ(r.error().kind(), ErrorKind::Deadline);
  EXPECT_EQ(svc.requests().size(), 1u);

  // A MaxBackoff below the base makes the cap 30 s, so the 150 ms base is waited in full.
  svc.reset();
  svc.script("[" + down + "]");
  auto smallCap = NewSyncClient(svc.url(), "");
  smallCap->BaseBackoff = 150ms;
  smallCap->MaxBackoff = 1ms;
  ASSERT_TRUE(smallCap->postChunkWithRetry(Context::background(), smallPayload()).has_value());
  auto q = svc.requests();
  ASSERT_EQ(q.size(), 2u);
  // Had the 1 ms cap been kept, the retry would have come after about 1 ms.
  EXPECT_GE(q[1].atMs - q[0].atMs, 140);
}

TEST(PostChunkWithRetry, CancellationEndsAWaitAtOnce) {
  StandinOptions opts;
  opts.always = R"({"status":503})";
  Standin svc(opts);
  ASSERT_TRUE(svc.ok());
  auto client = NewSyncClient(svc.url(), "");
  // Long enough that the cancel at 300 ms falls inside the first wait, and that a client which
  // slept on would overrun the 3 s bound below.
  client->BaseBackoff = 10s;
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto r = client->postChunkWithRetry(ctx, smallPayload());
  auto took = Clock::now() - start;
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(svc.requests().size(), 1u);

  // An already cancelled context makes no request at all.
  auto gone = Context::withCancel(Context::background());
  gone.cancel();
  auto g = client->postChunkWithRetry(gone, smallPayload());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind(), ErrorKind::Cancelled);
  // Still the one request from the first part, so the cancelled context was noticed before
  // anything was sent.
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(HttpClient, CancellationAndTimeoutEndAnExchangeInFlight) {
  StandinOptions opts;
  // The answer comes after 2.5 s and the time bounds below are all shorter, so an exchange that
  // merely waited for it would fail them.
  opts.always = R"({"delayMs":2500})";
  Standin svc(opts);
  ASSERT_TRUE(svc.ok());
  HttpRequest req;
  req.method = "POST";
  req.url = svc.url() + "/api/sync";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "GrimtallyAutoSync/1.0.0"}};
  req.body = encodeJSON(smallPayload());

  HttpClient patient(std::chrono::milliseconds(60000));
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto r = patient.send(ctx, req);
  // As above, the join has to come before an ASSERT can leave the test.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_LT(Clock::now() - start, 1500ms);

  HttpClient hasty(std::chrono::milliseconds(300));
  start = Clock::now();
  auto t = hasty.send(Context::background(), req);
  ASSERT_FALSE(t.has_value());
  // Running into the client's own time-out is retryable, unlike a cancel or a context deadline,
  // which are told apart by their error kind.
  EXPECT_FALSE(isNonRetryable(t.error()));
  EXPECT_LT(Clock::now() - start, 2000ms);

  // A context deadline shorter than the client's time-out wins.
  auto dl = Context::withTimeout(Context::background(), 300ms);
  start = Clock::now();
  auto d = patient.send(dl, req);
  dl.cancel();
  ASSERT_FALSE(d.has_value());
  // The patient client would wait 60 s by itself, so the limit that ended this exchange can only
  // be the context's 300 ms.
  EXPECT_EQ(d.error().kind(), ErrorKind::Deadline);
  EXPECT_LT(Clock::now() - start, 2000ms);
}

// An exchange given up on (cancelled, or out of time) must not leave its late answer behind
// for the next request on a kept-alive connection: each request gets its own answer.
TEST(HttpClient, AnAbandonedExchangeLeavesNoAnswerForTheNext) {
  Standin svc;
  ASSERT_TRUE(svc.ok());
  HttpRequest req;
  req.method = "POST";
  req.url = svc.url() + "/api/sync";
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "GrimtallyAutoSync/1.0.0"}};
  req.body = encodeJSON(smallPayload());
  HttpClient client(std::chrono::milliseconds(300));
  // The second round tests the timed-out client itself: if the first late answer were still
  // waiting on its connection, the send would return that 503 where a time-out is expected.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The two answers differ in both status and body, so a mix-up cannot go unseen.
    svc.script(R"([{"delayMs":1200,"status":503,"body":"late"},{"status":202,"body":"own"}])");
    auto late = client.send(Context::background(), req);
    ASSERT_FALSE(late.has_value()) << "the slow answer should have timed out";
    // Giving up takes 300 ms and this sleep 1500 ms, so about 1.8 s have passed when the next
    // request goes out, well after the 1.2 s delay.
    std::this_thread::sleep_for(1500ms);  // the late answer has been sent by now
    HttpClient patient(std::chrono::milliseconds(10000));
    auto next = patient.send(Context::background(), req);
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(next->status, 202);
    EXPECT_EQ(next->body, "own");
  }
}

TEST(HttpClient, GetAndBodyCap) {
  Standin svc;
  ASSERT_TRUE(svc.ok());
  HttpClient client(std::chrono::milliseconds(600));
  // The method is left at its default, and the lookups of header names below use other letter
  // cases on purpose, since such names do not depend on case.
  HttpRequest get;
  get.url = svc.url() + "/_standin/bodies";
  auto g = client.send(Context::background(), get);
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->statusLine, "200 OK");
  EXPECT_EQ(g->body, "[]");
  EXPECT_EQ(g->header("content-type"), "application/json");

  svc.script(R"([{"huge":true},{"status":503,"retryAfter":"7"}])");
  HttpRequest post;
  post.method = "POST";
  post.url = svc.url() + "/api/sync";
  post.headers = {{"Content-Type", "application/json"}, {"User-Agent", "GrimtallyAutoSync/1.0.0"}};
  post.body = "{}";
  // Reaching the limit is no error at this level: the body is cut to exactly 1000 bytes and the
  // status stays 200. It is the sync client that then fails to decode a cut answer.
  post.maxBodyBytes = 1000;
  auto h = client.send(Context::background(), post);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body.size(), 1000u);
  EXPECT_TRUE(h->body.starts_with(R"({"ok":true,"pad":"xxx)"));

  // The same client sends again straight after the cut answer; unread bytes of the large body must
  // not be taken for the start of this one.
  auto s = client.send(Context::background(), post);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->status, 503);
  EXPECT_EQ(s->statusLine, "503 Service Unavailable");
  EXPECT_EQ(s->header("RETRY-AFTER"), "7");
}

// A CA and a server certificate for 127.0.0.1, made with the openssl tool for this run.
struct TestPKI {
  grimtally::testing::TempTree dir;
  std::string ca, cert, key;
  std::string otherCa;  // a CA that signed nothing the server shows
  // Stays false on each path that does not get its certificates, so the test stops with a clear
  // message instead of a TLS error.
  bool ok = false;
  TestPKI() {
#ifdef _WIN32
    // Made by the openssl tool on the Linux side before the Windows tests start.
    const char* made = std::getenv("GRIMTALLY_TEST_PKI");
    if (!made) return;
    // Wine shows the Unix root as drive Z:, so a Linux path becomes a Windows one by adding the
    // drive and turning the slashes.
    std::string win = std::string("Z:") + made;
    for (char& c : win)
      if (c == '/') c = '\\';
    ca = win + "\\ca.pem";
    cert = win + "\\server.pem";
    key = win + "\\server.key";
    otherCa = win + "\\other-ca.pem";
    ok = std::filesystem::exists(ca) && std::filesystem::exists(otherCa);
    return;
#endif
    const std::string d = dir.root();
    ca = d + "/ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
    otherCa = d + "/other-ca.pem";
    dir.write("ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // The steps are joined by &&, so a zero exit means that all four openssl runs worked. The
    // order matters: the CA must exist before it can sign the server's request. -nodes leaves the
    // keys without a passphrase, which nobody could type here.
    const std::string cmds =
        "cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Grimtally Test CA' >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "
        "'/CN=127.0.0.1' "
        ">/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 "
        "-extfile ext.cnf >/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
        "-subj '/CN=Grimtally Other CA' >/dev/null 2>&1";
    ok = std::system(cmds.c_str()) == 0;
  }
};

TEST(HttpClient, TLSVerifiesAgainstTheTrustedTestCA) {
  // Built first and therefore destroyed last, after the server and the clients that use its files.
  TestPKI pki;
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  StandinOptions opts;
  opts.tlsCert = pki.cert;
  opts.tlsKey = pki.key;
  Standin svc(opts);
  ASSERT_TRUE(svc.ok());
  ASSERT_TRUE(svc.url().starts_with("https://127.0.0.1:"));

  auto trusting = NewSyncClient(svc.url(), "tls-key-1");
  trusting->HTTPClient->setCAFile(pki.ca);
  auto r = trusting->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(svc.bodies().size(), 1u);
  EXPECT_EQ(svc.requests()[0].authorization, "Bearer tls-key-1");

  auto untrusting = fastClient(svc.url(), 2);
  auto u = untrusting->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_FALSE(u.has_value());
  // A failed certificate check counts as a transport error and is retried, but the message must
  // name the certificate so that the cause can be found.
  EXPECT_FALSE(isNonRetryable(u.error()));
  EXPECT_NE(u.error().text().find("certificate"), std::string::npos) << u.error().text();
  EXPECT_EQ(svc.bodies().size(), 1u);

  // A CA file adds trust only in the CA it holds: the key never reaches a server that
  // another CA vouches for.
  auto wrongCA = NewSyncClient(svc.url(), "tls-key-2");
  wrongCA->MaxAttempts = 1;
  wrongCA->HTTPClient->setCAFile(pki.otherCa);
  auto w = wrongCA->postChunkWithRetry(Context::background(), smallPayload());
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().text().find("certificate"), std::string::npos) << w.error().text();
  // Still the trusting client's request alone: the handshake failed before any HTTP was sent, and
  // the key travels in an HTTP header.
  EXPECT_EQ(svc.requests().size(), 1u);

  // A CA file that cannot be read is an error, never a fall-back to no verification.
  auto missing = fastClient(svc.url(), 1);
  missing->HTTPClient->setCAFile(pki.dir.path("absent.pem"));
  EXPECT_FALSE(missing->postChunkWithRetry(Context::background(), smallPayload()).has_value());
  EXPECT_EQ(svc.bodies().size(), 1u);
}

}  // namespace
}  // namespace grimtally
