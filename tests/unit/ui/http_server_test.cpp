// The loopback server under clients that misbehave: slow, many, abandoning, oversized, deaf,
// pipelining, HTTP/1.0. Limits are shortened so that each case takes well under a second of
// waiting.
#include "ui/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/tcp.h"
#include "support/raw_http.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;
using testing::bodyOf;
using testing::RawConn;

std::string get(std::string_view path) { return cat("GET ", path, " HTTP/1.1\r\nHost: h\r\n\r\n"); }

constexpr std::size_t kBigBody = 16 << 20;

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    ASSERT_TRUE(server.bind(0));
    port = server.port();
    server.setLimits(limits);
    // /quick is answered on the reading thread, as the ping is.
    server.setImmediateHandler([](const UIRequest& req, UIResponse& res) {
      if (req.path != "/quick") return false;
      res.headers = {{"Content-Type", "text/plain"}};
      res.body = "quick";
      return true;
    });
    server.setHandler([this](const UIRequest& req, UIResponse& res) {
      if (req.path == "/wait") {
        // Waits for the client to go away, as Sync Now waits for its cycle.
        waitsStarted.fetch_add(1);
        std::mutex m;
        std::condition_variable cv;
        OnDoneGuard wake(req.context, [&] {
          std::lock_guard lk(m);
          cv.notify_all();
        });
        std::unique_lock lk(m);
        const bool ended = cv.wait_for(lk, 10s, [&] { return req.context.done(); });
        if (ended) waitsEnded.fetch_add(1);
      }
      res.headers = {{"Content-Type", "text/plain"}};
      if (req.path == "/big") {
        // Far more than the kernel buffers of a connection whose client does not read.
        res.body.assign(kBigBody, 'b');
        return;
      }
      res.body = cat(req.method, " ", req.path, " ", req.body.size());
    });
    serving = std::thread([this] { served = server.serve(); });
  }
  void TearDown() override {
    server.shutdown();
    if (serving.joinable()) serving.join();
    EXPECT_TRUE(served);
  }

  // Gives the requests to /wait a moment to start, until `n` of them have.
  void awaitWaits(int n) {
    for (int i = 0; i < 500 && waitsStarted < n; ++i) std::this_thread::sleep_for(5ms);
  }

  // A fresh connection's answer to one request.
  std::string ask(std::string_view request) {
    RawConn c(port);
    if (!c.ok() || !c.send(request)) return "";
    return c.readResponse(5s);
  }

  LocalHTTPServer server;
  std::thread serving;
  Status served;
  int port = 0;
  std::atomic<int> waitsStarted{0}, waitsEnded{0};
};

TEST_F(ServerTest, SlowClientsHoldNoWorkerAndEndAtTheReadLimit) {
  ServerLimits limits;
  limits.requestRead = 600ms;
  limits.maxWorkers = 2;
  start(limits);
  std::vector<RawConn> slow;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().send("GET / HTTP/1.1\r\n"));
  }
  // A header line now and then keeps every read alive; only the whole request is timed.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(100ms);
    for (auto& c : slow) (void)c.send("X-Slow: 1\r\n");
    const std::string answer = ask(get("/ping"));
    EXPECT_EQ(bodyOf(answer), "GET /ping 0") << "round " << round;
  }
  for (auto& c : slow) {
    const std::string answer = c.readResponse(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_EQ(bodyOf(answer), "{\"error\":\"request timeout\"}\n");
    EXPECT_TRUE(c.closedByPeer(5s));
  }
}

TEST_F(ServerTest, AClientBeyondItsShareClosesItsLongestWaitingConnection) {
  ServerLimits limits;
  limits.maxConnectionsPerClient = 4;
  limits.clientGrace = 300ms;
  start(limits);
  // Answers that close their connection give its place back.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(bodyOf(ask("GET /c HTTP/1.1\r\nConnection: close\r\n\r\n")), "GET /c 0");
  }
  std::vector<RawConn> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(port);
    ASSERT_TRUE(held.back().send("GET / HTTP/1.1\r\n"));  // never finished
  }
  // A burst is let in whole ...
  EXPECT_EQ(bodyOf(ask(get("/burst"))), "GET /burst 0");
  EXPECT_FALSE(held[0].closedByPeer(50ms));
  // ... but past the grace the newest of the same address is served and the one that has
  // waited longest goes.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(bodyOf(ask(get("/a"))), "GET /a 0");
  EXPECT_TRUE(held[0].closedByPeer(2s));
  // Within its share again, the client's next connection pushes out nobody.
  EXPECT_EQ(bodyOf(ask(get("/b"))), "GET /b 0");
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_FALSE(held[i].closedByPeer(50ms)) << i;
    ASSERT_TRUE(held[i].send("Host: h\r\n\r\n"));
    EXPECT_EQ(bodyOf(held[i].readResponse()), "GET / 0") << i;
  }
}

TEST_F(ServerTest, ClientsThatDoNotReadTheirAnswersHoldNoWorker) {
  ServerLimits limits;
  limits.maxWorkers = 2;
  limits.write = 20s;  // longer than a client waits for an answer
  start(limits);
  std::vector<RawConn> deaf;
  for (int i = 0; i < 4; ++i) {
    deaf.emplace_back(port);
    ASSERT_TRUE(deaf.back().send(get("/big") + get("/big")));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bodyOf(ask(get("/ping"))), "GET /ping 0");

  // A client that reads slowly still gets every answer whole and in order, and its
  // connection stays open for the next request.
  RawConn slowReader(port);
  ASSERT_TRUE(slowReader.send(get("/big") + get("/after")));
  std::this_thread::sleep_for(300ms);
  const std::string big = bodyOf(slowReader.readResponse());
  EXPECT_EQ(big.size(), kBigBody);
  EXPECT_EQ(big.find_first_not_of('b'), std::string::npos);
  EXPECT_EQ(bodyOf(slowReader.readResponse()), "GET /after 0");
  ASSERT_TRUE(slowReader.send(get("/again")));
  EXPECT_EQ(bodyOf(slowReader.readResponse()), "GET /again 0");
}

TEST_F(ServerTest, AClientThatLeavesEndsItsRequest) {
  start(ServerLimits{});
  {
    RawConn c(port);
    ASSERT_TRUE(c.send(get("/wait")));
    awaitWaits(1);
    ASSERT_EQ(waitsStarted, 1);
  }
  for (int i = 0; i < 500 && waitsEnded == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waitsEnded, 1) << "the handler still waits for a client that has gone";
  // A client that ends its side after a whole request still gets the answer.
  {
    RawConn halfClosed(port);
    ASSERT_TRUE(halfClosed.send(get("/ping")));
    halfClosed.shutdownSend();
    EXPECT_EQ(bodyOf(halfClosed.readResponse()), "GET /ping 0");
  }
  // A client that stays gets its answer.
  RawConn stays(port);
  ASSERT_TRUE(stays.send(get("/ping")));
  EXPECT_EQ(bodyOf(stays.readResponse()), "GET /ping 0");
}

TEST_F(ServerTest, RefusalsAreJSONAnswers) {
  ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  start(limits);
  struct Case {
    std::string request;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST /a HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", 413, "request body too large"},
      {"GET /a HTTP/1.1\r\nX: " + std::string(2000, 'x') + "\r\n\r\n", 431,
       "request header too large"},
      {"GET /a\r\n\r\n", 400, "invalid request"},
      {"POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "not implemented"},
  };
  for (const auto& c : cases) {
    const std::string answer = ask(c.request);
    EXPECT_EQ(answer.rfind(cat("HTTP/1.1 ", c.status, " "), 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(answer), cat("{\"error\":\"", c.error, "\"}\n"));
  }
  // A body over the limit that is being sent anyway still gets the answer, not a reset.
  RawConn big(port);
  ASSERT_TRUE(big.send("POST /a HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n"));
  (void)big.send(std::string(256 * 1024, 'x'));
  EXPECT_EQ(bodyOf(big.readResponse()), "{\"error\":\"request body too large\"}\n");
}

TEST_F(ServerTest, KeptAliveConnectionsPipeliningHeadAndContinue) {
  start(ServerLimits{});
  RawConn c(port);
  ASSERT_TRUE(c.send(get("/one") + "POST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" +
                     "HEAD /three HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readResponse()), "GET /one 0");
  EXPECT_EQ(bodyOf(c.readResponse()), "POST /two 3");
  const std::string head = c.readResponse(10s, true);
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos) << head;

  ASSERT_TRUE(c.send("POST /four HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("12345"));
  EXPECT_EQ(bodyOf(c.readResponse()), "POST /four 5");

  ASSERT_TRUE(c.send("GET /five HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(bodyOf(c.readResponse()), "GET /five 0");
  EXPECT_TRUE(c.closedByPeer(2s));
}

// The connection cap: a new connection pushes out the one that has waited longest for a
// whole request, and when every place holds a running request it is refused with 503 unless
// it is answered at once.
TEST_F(ServerTest, BeyondTheConnectionCapTheLongestWaitingGoes) {
  ServerLimits limits;
  limits.maxConnections = 4;
  start(limits);
  std::vector<RawConn> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(port);
    ASSERT_TRUE(held.back().send("GET / HTTP/1.1\r\n"));  // never finished
  }
  EXPECT_EQ(bodyOf(ask(get("/a"))), "GET /a 0");
  EXPECT_TRUE(held[0].closedByPeer(2s)) << "the oldest waiting connection stays beyond the cap";
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i].closedByPeer(50ms)) << i;

  // Four requests that run: no place can be taken from them.
  std::vector<RawConn> running;
  held.clear();
  for (int i = 0; i < 4; ++i) {
    running.emplace_back(port);
    ASSERT_TRUE(running.back().send(get("/wait")));
  }
  awaitWaits(4);
  ASSERT_EQ(waitsStarted, 4);
  const std::string refused = ask(get("/b"));
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_EQ(bodyOf(refused), "{\"error\":\"too many connections\"}\n");
  // What is answered at once, as the ping is, is answered even then, and the connection ends.
  RawConn quick(port);
  ASSERT_TRUE(quick.send(get("/quick")));
  const std::string answer = quick.readResponse(5s);
  EXPECT_EQ(bodyOf(answer), "quick");
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(quick.closedByPeer(2s));
}

TEST_F(ServerTest, AKeptAliveConnectionClosesAtTheIdleLimit) {
  ServerLimits limits;
  limits.idle = 300ms;
  start(limits);
  RawConn c(port);
  ASSERT_TRUE(c.send(get("/one")));
  EXPECT_EQ(bodyOf(c.readResponse()), "GET /one 0");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(5s)) << "an idle connection outlives its limit";
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 250ms) << "closed before its limit";
  // A request within the limit keeps it open for the next.
  RawConn kept(port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.send(get("/again")));
    EXPECT_EQ(bodyOf(kept.readResponse()), "GET /again 0") << i;
    std::this_thread::sleep_for(100ms);
  }
}

// A client may send many requests and then end its side: every one is answered, in order,
// whether a worker or the reading thread answers it, and then the connection closes.
TEST_F(ServerTest, PipelinedRequestsBeforeAHalfCloseAreAllAnswered) {
  start(ServerLimits{});
  RawConn c(port);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += get(i % 2 ? "/quick" : cat("/w", i));
  ASSERT_TRUE(c.send(requests));
  c.shutdownSend();
  for (int i = 0; i < 1000; ++i) {
    const std::string want = i % 2 ? "quick" : cat("GET /w", i, " 0");
    const std::string got = bodyOf(c.readResponse(5s));
    ASSERT_EQ(got, want) << "answer " << i;
  }
  EXPECT_TRUE(c.closedByPeer(2s));

  // A request cut off by the half-close gets no answer; the whole ones before it do.
  RawConn cut(port);
  ASSERT_TRUE(cut.send(get("/whole") + "GET /cut HTTP/1.1\r\nHo"));
  cut.shutdownSend();
  EXPECT_EQ(bodyOf(cut.readResponse(5s)), "GET /whole 0");
  EXPECT_TRUE(cut.closedByPeer(2s));
}

TEST_F(ServerTest, Http10KeepAliveIsSaidOrTheConnectionCloses) {
  start(ServerLimits{});
  for (const std::string path : {"/w", "/quick"}) {
    RawConn kept(port);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(kept.send(cat("GET ", path, " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")));
      const std::string answer = kept.readResponse(5s);
      EXPECT_NE(answer.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << answer;
    }
    EXPECT_FALSE(kept.closedByPeer(50ms));

    RawConn plain(port);
    ASSERT_TRUE(plain.send(cat("GET ", path, " HTTP/1.0\r\n\r\n")));
    const std::string answer = plain.readResponse(5s);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(plain.closedByPeer(2s));
  }
}

// What the reading thread answers needs no worker: with the only one held, it still answers.
TEST_F(ServerTest, ImmediateAnswersNeedNoWorker) {
  ServerLimits limits;
  limits.maxWorkers = 1;
  start(limits);
  RawConn holding(port);
  ASSERT_TRUE(holding.send(get("/wait")));
  awaitWaits(1);
  ASSERT_EQ(waitsStarted, 1);
  RawConn queued(port);
  ASSERT_TRUE(queued.send(get("/behind")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bodyOf(ask(get("/quick"))), "quick") << i;
  EXPECT_EQ(queued.readResponse(50ms), "") << "the queued request waits for the worker";
  holding.close();
  EXPECT_EQ(bodyOf(queued.readResponse(5s)), "GET /behind 0");
}

// Clients that ask for large answers and never read them cannot hold more than the limit of
// memory between them: past it, the one that has waited longest is closed.
TEST_F(ServerTest, UnsentAnswersAreCappedAcrossConnections) {
  ServerLimits limits;
  limits.maxWorkers = 1;  // answers come back in the order asked
  limits.maxUnsentBytes = 20 << 20;
  limits.write = 20s;
  start(limits);
  std::vector<RawConn> deaf;
  for (int i = 0; i < 4; ++i) {
    deaf.emplace_back(port);
    ASSERT_TRUE(deaf.back().send(get("/big")));
  }
  // Answered after the four: by then every one of them has been handed back.
  RawConn after(port);
  ASSERT_TRUE(after.send(get("/after")));
  EXPECT_EQ(bodyOf(after.readResponse(10s)), "GET /after 0");
  // Each answer is more than the kernel holds for a client that does not read, so only the
  // newest fits under the limit.
  EXPECT_TRUE(deaf[0].closedByPeer(5s)) << "the oldest deaf client was kept";
  const std::string newest = bodyOf(deaf[3].readResponse(10s));
  EXPECT_EQ(newest.size(), kBigBody) << "the newest client lost its answer";
}

TEST(ServerLimitsFor, TheConnectionCapLeavesDescriptorsForTheRest) {
  struct Case {
    std::size_t descriptors, connections, perClient;
  };
  const Case cases[] = {
      {0, 512, 64},  // no such limit (Windows)
      {4096, 512, 64}, {1024, 448, 64}, {256, 64, 64}, {200, 36, 36}, {128, 8, 8}, {16, 8, 8},
  };
  for (const auto& c : cases) {
    const ServerLimits l = limitsForDescriptors(c.descriptors);
    EXPECT_EQ(l.maxConnections, c.connections) << c.descriptors;
    EXPECT_EQ(l.maxConnectionsPerClient, c.perClient) << c.descriptors;
    EXPECT_EQ(l.idle, ServerLimits{}.idle);
  }
}

// The server holds [::1] of its port as well, so nobody else can sit there; a port whose
// [::1] side is taken is taken.
TEST(LocalHTTPServer, HoldsBothLoopbackAddresses) {
  if (!tcp::hasIPv6Loopback()) GTEST_SKIP() << "this system has no IPv6 loopback";
  LocalHTTPServer server;
  ASSERT_TRUE(server.bind(0));
  server.setHandler([](const UIRequest& req, UIResponse& res) { res.body = req.host; });
  std::thread t([&] { (void)server.serve(); });
  RawConn v6(server.port(), true);
  ASSERT_TRUE(v6.ok());
  ASSERT_TRUE(v6.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(bodyOf(v6.readResponse(5s)), "localhost");
  server.shutdown();
  t.join();

  auto squatter = tcp::listenLoopback(0, 4, tcp::Loopback::V6);
  ASSERT_TRUE(squatter);
  const int taken = tcp::boundPort(*squatter);
  LocalHTTPServer second;
  auto st = second.bind(taken);
  ASSERT_FALSE(st) << "bound a port whose [::1] side is taken";
  if (st.error().text().starts_with("listen tcp 127.0.0.1:")) {
    GTEST_SKIP() << "127.0.0.1:" << taken << " is held by someone else too";
  }
  // The reason is the system's own words ("address already in use"; Wine gives its number).
  EXPECT_TRUE(st.error().text().starts_with(cat("listen tcp [::1]:", taken, ": bind: ")))
      << st.error().text();
}

TEST_F(ServerTest, ShutdownAnswersRunningRequestsAndClosesWaitingConnections) {
  start(ServerLimits{});
  RawConn waiting(port);
  ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\n"));
  RawConn running(port);
  ASSERT_TRUE(running.send(get("/wait")));
  awaitWaits(1);
  ASSERT_EQ(waitsStarted, 1);
  server.shutdown();
  EXPECT_TRUE(waiting.closedByPeer(2s));
  // serve() waits for the running request, which ends when its client leaves.
  auto stopped = std::async(std::launch::async, [&] { serving.join(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  running.close();
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waitsEnded, 1);
}

}  // namespace
}  // namespace grimtally
