#include "ui/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "platform/tcp.h"
#include "ui/http_request.h"

namespace grimtally {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kReadPerTurn = 4 * kReadChunk;  // one connection cannot hold up the rest
constexpr std::size_t kAheadLimit = 64 * 1024;  // what a client may send while its request runs
constexpr std::size_t kAcceptsPerTurn = 16;
// A burst of connections waits in the kernel instead of being dropped and retried a second
// later. (Figure: burst p99, bench/connection_latency.py.)
constexpr int kBacklog = 1024;
// After a refusal the client's further bytes are read and dropped for a moment, so that it
// sees the answer instead of a reset connection.
constexpr auto kDrainTime = 1s;
constexpr auto kAcceptPause = 100ms;  // after an accept failure (out of descriptors)

UIResponse refusal(int status) {
  switch (status) {
    case 408:
      return jsonErrorResponse(status, "request timeout");
    case 413:
      return jsonErrorResponse(status, "request body too large");
    case 431:
      return jsonErrorResponse(status, "request header too large");
    case 501:
      return jsonErrorResponse(status, "not implemented");
    case 503:
      return jsonErrorResponse(status, "too many connections");
    default:
      return jsonErrorResponse(400, "invalid request");
  }
}

std::string encode(const UIResponse& res, bool keepAlive, bool headOnly, bool http10 = false) {
  auto headers = res.headers;
  const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return ascii::equalFold(h.first, "Content-Type");
  });
  if (!typed) headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return encodeResponse(res.status, headers, res.body, keepAlive, headOnly, http10);
}

// Small answers from the reading thread go out in one send, or not at all.
void sendOnce(const tcp::Socket& sock, std::string_view bytes) {
  (void)tcp::sendSome(sock, bytes.data(), bytes.size());
}

// Sends what the socket takes now and removes it from `bytes`, which keeps what the client
// has not yet read room for; false when the connection has failed.
bool sendAvailable(const tcp::Socket& sock, std::string& bytes) {
  std::size_t sent = 0;
  tcp::Io io{tcp::IoState::Done, 0};
  while (sent < bytes.size()) {
    io = tcp::sendSome(sock, bytes.data() + sent, bytes.size() - sent);
    if (io.state != tcp::IoState::Done) break;
    sent += io.bytes;
  }
  bytes.erase(0, sent);
  return io.state == tcp::IoState::Done || io.state == tcp::IoState::WouldBlock;
}

struct Conn {
  enum class State {
    Reading,   // a request is arriving
    Idle,      // kept alive, waiting for the next request
    Busy,      // its request runs on a worker
    Writing,   // its answer is going out as fast as the client reads it
    Draining,  // refused: reading and dropping until the client ends or time is up
  };
  tcp::Socket sock;
  std::string peer;
  int peerPort = 0;
  int localPort = 0;
  std::string in;  // received, not yet taken by a request
  RequestParser parser;
  State state = State::Reading;
  Clock::time_point since;  // entered this state
  bool continueSent = false;
  // The client has ended its side: the requests it sent before are still answered, then the
  // connection closes.
  bool peerEnded = false;
  std::optional<Context> request;
  std::string out;        // Writing: what is still to be sent
  bool keepOpen = false;  // Writing: whether the connection stays open once all is sent
};

struct Job {
  Conn* conn;
  IncomingRequest req;
  Context ctx;
};

// A worker's answer handed back to the reading thread.
struct Answered {
  Conn* conn;
  bool sent;         // false: the connection failed while the answer was being sent
  bool keepOpen;     // the connection stays open for the next request
  std::string rest;  // what the client was not yet ready to take
};

UIRequest toUIRequest(const IncomingRequest& req, Context ctx, int peerPort, int localPort) {
  UIRequest in;
  in.peerPort = peerPort;
  in.localPort = localPort;
  in.method = req.method;
  in.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) in.query = req.target.substr(q + 1);
  in.host = std::string(req.header("Host"));
  in.origin = std::string(req.header("Origin"));
  in.cookie = std::string(req.header("Cookie"));
  in.authorization = std::string(req.header("Authorization"));
  in.body = req.body;
  in.context = std::move(ctx);
  return in;
}

bool keepsAlive(const IncomingRequest& req, bool stopping) { return req.keepAlive && !stopping; }

std::string encodeFor(const IncomingRequest& req, const UIResponse& res, bool keepAlive) {
  return encode(res, keepAlive, req.method == "HEAD", req.http10);
}

}  // namespace

UIResponse jsonErrorResponse(int status, std::string_view text) {
  JsonWriter w;
  w.beginObject().member("error", text).endObject();
  UIResponse res;
  res.status = status;
  res.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Cache-Control", "no-store"}};
  res.body = w.take();
  res.body.push_back('\n');
  return res;
}

ServerLimits limitsForDescriptors(std::size_t descriptors) {
  ServerLimits limits;
  if (descriptors == 0) return limits;
  // The listeners, the waker, standard streams, the log, a file being read, the folder
  // watches and an upload's connections, with room to spare.
  constexpr std::size_t kKeptForTheRest = 128;
  const std::size_t left = descriptors > kKeptForTheRest ? descriptors - kKeptForTheRest : 0;
  limits.maxConnections = std::clamp<std::size_t>(left / 2, 8, limits.maxConnections);
  limits.maxConnectionsPerClient = std::min(limits.maxConnectionsPerClient, limits.maxConnections);
  return limits;
}

struct LocalHTTPServer::Impl {
  ServerLimits limits;
  UIHandler handler;
  UIImmediateHandler immediate;
  std::vector<tcp::Socket> listeners;
  int port = 0;
  tcp::Waker waker;
  std::atomic<bool> stopRequested{false};

  // Owned by the reading thread.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns;
  // Per client address, its connections that hold no worker: those a slow client can pile
  // up. Running requests are bounded by the workers instead. Kept by moveTo() and close()
  // alone.
  std::unordered_map<std::string, std::size_t> perClient;
  std::size_t busy = 0;
  Clock::time_point acceptPausedUntil;

  // Shared with the workers.
  std::mutex mu;
  std::condition_variable jobReady;
  std::deque<Job> jobs;
  std::vector<Answered> answered;
  std::vector<std::thread> workers;
  std::size_t idleWorkers = 0;
  bool workersStop = false;

  // ---- the reading thread ----

  Status serve() {
    if (listeners.empty()) return fail("accept tcp 127.0.0.1: the server is not bound");
    for (;;) {
      if (stopRequested) {
        listeners.clear();
        closeWhere([](const Conn& c) { return c.state != Conn::State::Busy; });
        if (busy == 0) break;
      }
      turn();
    }
    stopWorkers();
    return {};
  }

  void turn() {
    std::vector<tcp::WaitItem> items;
    std::vector<Conn*> polled;
    const auto now = Clock::now();
    // The nearest deadline the server has; with none the wait is for an event alone (a
    // connection, bytes, room to send, an answer, a stop), so a server at rest does not wake.
    // (Figure: idle wake-ups, bench/windows_idle_wakeups.py.)
    auto nextWake = Clock::time_point::max();
    const bool accepting = !listeners.empty() && now >= acceptPausedUntil;
    if (accepting) {
      for (const auto& l : listeners) items.push_back({l.handle(), true, false});
    }
    if (!listeners.empty() && !accepting) nextWake = std::min(nextWake, acceptPausedUntil);
    for (auto& [key, c] : conns) {
      if (c->state == Conn::State::Busy) {
        if (c->peerEnded || c->in.size() >= kAheadLimit) continue;
      } else {
        nextWake = std::min(nextWake, deadlineOf(*c));
      }
      const bool writing = c->state == Conn::State::Writing;
      items.push_back({c->sock.handle(), !writing, writing});
      polled.push_back(c.get());
    }
    std::optional<std::chrono::milliseconds> timeout;
    if (nextWake != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextWake - now);
      timeout = std::max(left, 0ms) + 1ms;
    }
    tcp::wait(items, &waker, timeout);

    const std::size_t first = accepting ? listeners.size() : 0;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (!items[first + i].ready) continue;
      if (polled[i]->state == Conn::State::Writing) {
        onWritable(*polled[i]);
      } else {
        onReadable(*polled[i]);
      }
    }
    takeAnswered();
    for (std::size_t i = 0; i < first; ++i) {
      if (items[i].ready) acceptWaiting(listeners[i]);
    }
    expire();
  }

  // The one place a connection changes state. The per-client count and the count of busy
  // connections follow the state: each is the sum over the connections of what their state
  // adds, kept by account() alone.
  void moveTo(Conn& c, Conn::State next) {
    account(c, -1);
    c.state = next;
    account(c, +1);
    c.since = Clock::now();
  }

  // Each state but Busy has its own time limit, counted from when the connection entered it.
  Clock::time_point deadlineOf(const Conn& c) const {
    switch (c.state) {
      case Conn::State::Reading:
        return c.since + limits.requestRead;
      case Conn::State::Idle:
        return c.since + limits.idle;
      case Conn::State::Writing:
        return c.since + limits.write;
      case Conn::State::Draining:
        return c.since + kDrainTime;
      case Conn::State::Busy:
        break;
    }
    return Clock::time_point::max();
  }

  // A connection whose request runs holds a worker; every other one holds a place of its
  // client's share.
  void account(const Conn& c, int sign) {
    if (c.state == Conn::State::Busy) {
      busy = sign > 0 ? busy + 1 : busy - 1;
      return;
    }
    if (sign > 0) {
      ++perClient[c.peer];
      return;
    }
    auto it = perClient.find(c.peer);
    if (it != perClient.end() && --it->second == 0) perClient.erase(it);
  }

  void close(Conn& c) {
    account(c, -1);
    conns.erase(&c);
  }

  void onReadable(Conn& c) {
    bool ended = false;
    for (std::size_t taken = 0; taken < kReadPerTurn;) {
      if (c.state == Conn::State::Busy && c.in.size() >= kAheadLimit) break;
      char buf[kReadChunk];
      const tcp::Io io = tcp::receive(c.sock, buf, sizeof buf);
      if (io.state == tcp::IoState::WouldBlock) break;
      if (io.state != tcp::IoState::Done) {
        ended = true;
        break;
      }
      taken += io.bytes;
      if (c.state != Conn::State::Draining) c.in.append(buf, io.bytes);
    }
    if (ended) c.peerEnded = true;
    if (c.state == Conn::State::Busy) {
      // The request's handler learns of it through its context; the worker hands the
      // connection back once it has answered.
      if (ended) c.request->cancel();
      return;
    }
    if (ended && c.state == Conn::State::Draining) return close(c);
    // A request sent whole just before the client ended its side is still answered.
    advance(c);
  }

  // Takes the requests the connection has received, one after another, for as long as each
  // is answered at once; stops at one that needs more bytes, a worker or a slow reader.
  void advance(Conn& c) {
    for (;;) {
      if (c.state == Conn::State::Idle) {
        if (c.in.empty()) {
          if (c.peerEnded) close(c);
          return;
        }
        moveTo(c, Conn::State::Reading);
      }
      if (c.state != Conn::State::Reading) return;
      switch (c.parser.step(c.in)) {
        case RequestParser::State::NeedMore:
          // What the client has sent ends inside a request that can no longer arrive.
          if (c.peerEnded) return close(c);
          if (c.parser.headerDone() && c.parser.request().expectContinue && !c.continueSent) {
            sendOnce(c.sock, "HTTP/1.1 100 Continue\r\n\r\n");
            c.continueSent = true;
          }
          return;
        case RequestParser::State::Refused:
          return refuse(c, c.parser.refusalStatus());
        case RequestParser::State::Complete:
          if (!dispatch(c)) return;
          break;
      }
    }
  }

  void refuse(Conn& c, int status) {
    sendOnce(c.sock, encode(refusal(status), false, false));
    tcp::shutdownSend(c.sock);
    c.in.clear();
    moveTo(c, Conn::State::Draining);
  }

  // Answers the request at once or hands it to a worker; true when the connection has been
  // answered and may take its next request now.
  bool dispatch(Conn& c) {
    IncomingRequest req = c.parser.takeRequest();
    c.in.erase(0, c.parser.consumed());
    c.parser.reset();
    c.continueSent = false;
    if (immediate) {
      UIResponse res;
      if (immediate(toUIRequest(req, Context::background(), c.peerPort, c.localPort), res)) {
        const bool keepOpen = keepsAlive(req, stopRequested);
        std::string bytes = encodeFor(req, res, keepOpen);
        if (!sendAvailable(c.sock, bytes)) {
          close(c);
          return false;
        }
        return startWriting(c, std::move(bytes), keepOpen);
      }
    }
    c.request = Context::withCancel(Context::background());
    // A client that has ended its side is gone for the handler's purposes.
    if (c.peerEnded) c.request->cancel();
    moveTo(c, Conn::State::Busy);
    std::lock_guard lock(mu);
    jobs.push_back(Job{&c, std::move(req), *c.request});
    if (idleWorkers < jobs.size() && workers.size() < std::max<std::size_t>(1, limits.maxWorkers)) {
      workers.emplace_back([this] { work(); });
    }
    jobReady.notify_one();
    return false;
  }

  // What the client has not taken yet is sent from here: like a client that sends its request
  // slowly, one that does not read holds no worker, only a place that counts toward its share
  // and may be taken for room, within the write limit. True when all of it is out and the
  // connection waits for its next request.
  bool startWriting(Conn& c, std::string rest, bool keepOpen) {
    c.out = std::move(rest);
    c.keepOpen = keepOpen;
    if (c.out.empty()) return answerSent(c);
    moveTo(c, Conn::State::Writing);
    keepUnsentWithinLimit();
    return false;
  }

  bool answerSent(Conn& c) {
    if (!c.keepOpen) {
      close(c);
      return false;
    }
    moveTo(c, Conn::State::Idle);
    if (c.in.empty() && c.peerEnded) {
      close(c);
      return false;
    }
    return true;
  }

  void takeAnswered() {
    std::vector<Answered> back;
    {
      std::lock_guard lock(mu);
      back.swap(answered);
    }
    for (Answered& a : back) {
      Conn& c = *a.conn;
      c.request.reset();
      if (!a.sent || stopRequested) {
        close(c);
        continue;
      }
      if (startWriting(c, std::move(a.rest), a.keepOpen)) advance(c);
    }
  }

  void onWritable(Conn& c) {
    if (!sendAvailable(c.sock, c.out)) return close(c);
    if (c.out.empty() && answerSent(c)) advance(c);
  }

  // Clients that do not read their answers cannot make the answers waiting for them grow
  // without end: past the limit the one that has waited longest is given up.
  void keepUnsentWithinLimit() {
    std::size_t unsent = 0;
    std::vector<Conn*> writing;
    for (auto& [key, c] : conns) {
      if (c->state != Conn::State::Writing) continue;
      unsent += c->out.size();
      writing.push_back(c.get());
    }
    if (unsent <= limits.maxUnsentBytes) return;
    std::sort(writing.begin(), writing.end(),
              [](const Conn* a, const Conn* b) { return a->since < b->since; });
    for (Conn* c : writing) {
      if (unsent <= limits.maxUnsentBytes) break;
      unsent -= c->out.size();
      close(*c);
    }
  }

  void acceptWaiting(const tcp::Socket& listener) {
    for (std::size_t i = 0; i < kAcceptsPerTurn; ++i) {
      auto next = tcp::acceptOne(listener);
      if (!next) {
        acceptPausedUntil = Clock::now() + kAcceptPause;
        return;
      }
      if (!*next) return;
      admit(std::move(**next));
    }
  }

  void admit(tcp::Accepted a) {
    const auto now = Clock::now();
    if (auto it = perClient.find(a.peer);
        it != perClient.end() && it->second >= limits.maxConnectionsPerClient) {
      // One still sending its first request is spared: in a burst the total bounds them.
      Conn* oldest = oldestWaiting(&a.peer);
      if (oldest &&
          (oldest->state == Conn::State::Draining || now - oldest->since >= limits.clientGrace)) {
        close(*oldest);
      }
    }
    if (conns.size() >= limits.maxConnections) {
      Conn* oldest = oldestWaiting(nullptr);
      if (!oldest) return answerOrRefuse(std::move(a));
      close(*oldest);
    }
    auto c = std::make_unique<Conn>();
    c->sock = std::move(a.sock);
    c->peer = std::move(a.peer);
    c->peerPort = a.peerPort;
    c->localPort = a.localPort;
    c->parser = RequestParser(parserLimits());
    Conn* key = c.get();
    account(*key, +1);
    moveTo(*key, Conn::State::Reading);
    conns.emplace(key, std::move(c));
    // A client usually sends its request with the handshake: read it before newer
    // connections can push this one out.
    onReadable(*key);
  }

  // Every place holds a running request: a request that came with the handshake and is
  // answered at once (the ping) still gets its answer, any other a 503; either way the
  // connection ends here.
  void answerOrRefuse(tcp::Accepted a) {
    char buf[kReadChunk];
    const tcp::Io io = tcp::receive(a.sock, buf, sizeof buf);
    if (io.state == tcp::IoState::Done && immediate) {
      RequestParser parser(parserLimits());
      UIResponse res;
      if (parser.step(std::string_view(buf, io.bytes)) == RequestParser::State::Complete) {
        const IncomingRequest req = parser.takeRequest();
        if (immediate(toUIRequest(req, Context::background(), a.peerPort, a.localPort), res)) {
          sendOnce(a.sock, encodeFor(req, res, false));
          return;
        }
      }
    }
    sendOnce(a.sock, encode(refusal(503), false, false));
  }

  // The connection (of `peer`, or of anyone) closest to its end anyway, to make room: one
  // being refused, else the one that has waited longest for a whole request, for its client
  // to read, or sat idle longest. A connection whose request runs is never chosen.
  Conn* oldestWaiting(const std::string* peer) {
    Conn* victim = nullptr;
    auto rank = [](const Conn& c) { return c.state == Conn::State::Draining ? 0 : 1; };
    for (auto& [key, c] : conns) {
      if (c->state == Conn::State::Busy || (peer && c->peer != *peer)) continue;
      if (!victim || rank(*c) < rank(*victim) ||
          (rank(*c) == rank(*victim) && c->since < victim->since)) {
        victim = c.get();
      }
    }
    return victim;
  }

  void expire() {
    const auto now = Clock::now();
    std::vector<Conn*> due;
    for (auto& [key, c] : conns) {
      if (c->state != Conn::State::Busy && now >= deadlineOf(*c)) due.push_back(c.get());
    }
    for (Conn* c : due) {
      if (c->state == Conn::State::Reading) {
        refuse(*c, 408);
      } else {
        close(*c);
      }
    }
  }

  template <typename Pred>
  void closeWhere(Pred pred) {
    std::vector<Conn*> doomed;
    for (auto& [key, c] : conns) {
      if (pred(*c)) doomed.push_back(c.get());
    }
    for (Conn* c : doomed) close(*c);
  }

  RequestLimits parserLimits() const {
    RequestLimits r;
    r.maxHeaderBytes = limits.maxHeaderBytes;
    r.maxBodyBytes = limits.maxBodyBytes;
    return r;
  }

  // ---- the workers ----

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idleWorkers;
      jobReady.wait(lock, [this] { return workersStop || !jobs.empty(); });
      --idleWorkers;
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      Answered done = answer(job);
      lock.lock();
      answered.push_back(std::move(done));
      waker.wake();
    }
  }

  Answered answer(Job& job) {
    const IncomingRequest& req = job.req;
    UIResponse out;
    if (handler) {
      handler(toUIRequest(req, job.ctx, job.conn->peerPort, job.conn->localPort), out);
    } else {
      out = jsonErrorResponse(503, "not serving");
    }
    const bool keepAlive = keepsAlive(req, stopRequested);
    std::string bytes = encodeFor(req, out, keepAlive);
    const bool sent = sendAvailable(job.conn->sock, bytes);
    return Answered{job.conn, sent, keepAlive, std::move(bytes)};
  }

  void stopWorkers() {
    {
      std::lock_guard lock(mu);
      workersStop = true;
    }
    jobReady.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
  }

  Status bind(int wanted) {
    const bool both = tcp::hasIPv6Loopback();
    // Port 0 is any port free on 127.0.0.1; its [::1] side may be taken, so a few are tried.
    for (int attempt = 0; attempt < (wanted == 0 ? 16 : 1); ++attempt) {
      auto v4 = tcp::listenLoopback(wanted, kBacklog, tcp::Loopback::V4);
      if (!v4) return fail(v4.error());
      const int bound = tcp::boundPort(*v4);
      std::vector<tcp::Socket> taken;
      taken.push_back(std::move(*v4));
      if (both) {
        auto v6 = tcp::listenLoopback(bound, kBacklog, tcp::Loopback::V6);
        if (!v6) {
          if (wanted == 0) continue;
          return fail(v6.error());
        }
        taken.push_back(std::move(*v6));
      }
      listeners = std::move(taken);
      port = bound;
      return {};
    }
    return fail("listen tcp [::1]:0: bind: no port free on both loopback addresses");
  }
};

LocalHTTPServer::LocalHTTPServer() : impl_(std::make_unique<Impl>()) {}

LocalHTTPServer::~LocalHTTPServer() = default;

Status LocalHTTPServer::bind(int port) { return impl_->bind(port); }

int LocalHTTPServer::port() const { return impl_->port; }

void LocalHTTPServer::setHandler(UIHandler handler) { impl_->handler = std::move(handler); }

void LocalHTTPServer::setImmediateHandler(UIImmediateHandler handler) {
  impl_->immediate = std::move(handler);
}

void LocalHTTPServer::setLimits(const ServerLimits& limits) { impl_->limits = limits; }

Status LocalHTTPServer::serve() { return impl_->serve(); }

void LocalHTTPServer::shutdown() {
  impl_->stopRequested = true;
  impl_->waker.wake();
}

}  // namespace grimtally
