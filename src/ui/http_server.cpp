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

std::string encode(const UIResponse& res, bool keepAlive, bool headOnly) {
  auto headers = res.headers;
  const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return ascii::equalFold(h.first, "Content-Type");
  });
  if (!typed) headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return encodeResponse(res.status, headers, res.body, keepAlive, headOnly);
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
  std::string in;  // received, not yet taken by a request
  RequestParser parser;
  State state = State::Reading;
  Clock::time_point since;  // entered this state
  Clock::time_point deadline;
  bool continueSent = false;
  bool peerGone = false;  // the client ended its side while its request ran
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

struct LocalHTTPServer::Impl {
  ServerLimits limits;
  UIHandler handler;
  tcp::Socket listener;
  int port = 0;
  tcp::Waker waker;
  std::atomic<bool> stopRequested{false};

  // Owned by the reading thread.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns;
  // Per client address, its connections that hold no worker: those a slow client can pile
  // up. Running requests are bounded by the workers instead.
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
    if (!listener.valid()) return fail("accept tcp 127.0.0.1: the server is not bound");
    for (;;) {
      if (stopRequested) {
        listener.close();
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
    auto nextWake = now + 1s;
    const bool accepting = listener.valid() && now >= acceptPausedUntil;
    if (accepting) items.push_back({listener.handle(), true, false});
    if (listener.valid() && !accepting) nextWake = std::min(nextWake, acceptPausedUntil);
    for (auto& [key, c] : conns) {
      if (c->state == Conn::State::Busy) {
        if (c->peerGone || c->in.size() >= kAheadLimit) continue;
      } else {
        nextWake = std::min(nextWake, c->deadline);
      }
      const bool writing = c->state == Conn::State::Writing;
      items.push_back({c->sock.handle(), !writing, writing});
      polled.push_back(c.get());
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(nextWake - now);
    tcp::wait(items, &waker, std::max(timeout, 0ms) + 1ms);

    const std::size_t first = accepting ? 1 : 0;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (!items[first + i].ready) continue;
      if (polled[i]->state == Conn::State::Writing) {
        onWritable(*polled[i]);
      } else {
        onReadable(*polled[i]);
      }
    }
    takeAnswered();
    if (accepting && items[0].ready) acceptWaiting();
    expire();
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
    // A request sent whole just before the client ended its side is still answered.
    if (c.state == Conn::State::Idle && !c.in.empty()) startReading(c);
    if (c.state == Conn::State::Reading) parse(c);
    if (!ended) return;
    if (c.state != Conn::State::Busy) return close(c);
    // The request's handler learns of it through its context; the worker hands the
    // connection back once it has answered.
    c.peerGone = true;
    c.request->cancel();
  }

  void startReading(Conn& c) {
    c.state = Conn::State::Reading;
    c.since = Clock::now();
    c.deadline = c.since + limits.requestRead;
  }

  void parse(Conn& c) {
    switch (c.parser.step(c.in)) {
      case RequestParser::State::NeedMore:
        if (c.parser.headerDone() && c.parser.request().expectContinue && !c.continueSent) {
          sendOnce(c.sock, "HTTP/1.1 100 Continue\r\n\r\n");
          c.continueSent = true;
        }
        return;
      case RequestParser::State::Refused:
        return refuse(c, c.parser.refusalStatus());
      case RequestParser::State::Complete:
        return dispatch(c);
    }
  }

  void refuse(Conn& c, int status) {
    sendOnce(c.sock, encode(refusal(status), false, false));
    tcp::shutdownSend(c.sock);
    c.state = Conn::State::Draining;
    c.in.clear();
    c.deadline = Clock::now() + kDrainTime;
  }

  void dispatch(Conn& c) {
    IncomingRequest req = c.parser.takeRequest();
    c.in.erase(0, c.parser.consumed());
    c.parser.reset();
    c.continueSent = false;
    c.request = Context::withCancel(Context::background());
    uncount(c);
    c.state = Conn::State::Busy;
    ++busy;
    std::lock_guard lock(mu);
    jobs.push_back(Job{&c, std::move(req), *c.request});
    if (idleWorkers < jobs.size() && workers.size() < std::max<std::size_t>(1, limits.maxWorkers)) {
      workers.emplace_back([this] { work(); });
    }
    jobReady.notify_one();
  }

  void takeAnswered() {
    std::vector<Answered> back;
    {
      std::lock_guard lock(mu);
      back.swap(answered);
    }
    for (Answered& a : back) {
      Conn& c = *a.conn;
      --busy;
      c.request.reset();
      if (!a.sent || stopRequested) {
        close(c);
        continue;
      }
      // What the client has not taken yet is sent from here: like a client that sends its
      // request slowly, one that does not read holds no worker, only a place that counts
      // toward its share and may be taken for room, within the write limit.
      ++perClient[c.peer];
      c.state = Conn::State::Writing;
      c.out = std::move(a.rest);
      c.keepOpen = a.keepOpen && !c.peerGone;
      c.since = Clock::now();
      c.deadline = c.since + limits.write;
      if (c.out.empty()) answerSent(c);
    }
  }

  void onWritable(Conn& c) {
    if (!sendAvailable(c.sock, c.out)) return close(c);
    if (c.out.empty()) answerSent(c);
  }

  void answerSent(Conn& c) {
    if (!c.keepOpen) return close(c);
    keepAlive(c);
  }

  // An answered connection waits for its next request, which may have arrived already.
  void keepAlive(Conn& c) {
    c.state = Conn::State::Idle;
    c.since = Clock::now();
    c.deadline = c.since + limits.idle;
    if (!c.in.empty()) {
      startReading(c);
      parse(c);
    }
  }

  void acceptWaiting() {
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
    if (perClient[a.peer] >= limits.maxConnectionsPerClient) {
      // One still sending its first request is spared: in a burst the total bounds them.
      Conn* oldest = oldestWaiting(&a.peer);
      if (oldest &&
          (oldest->state == Conn::State::Draining || now - oldest->since >= limits.clientGrace)) {
        close(*oldest);
      }
    }
    if (conns.size() >= limits.maxConnections) {
      Conn* oldest = oldestWaiting(nullptr);
      if (!oldest) {
        sendOnce(a.sock, encode(refusal(503), false, false));
        if (perClient[a.peer] == 0) perClient.erase(a.peer);
        return;
      }
      close(*oldest);
    }
    auto c = std::make_unique<Conn>();
    c->sock = std::move(a.sock);
    c->peer = std::move(a.peer);
    c->parser = RequestParser(parserLimits());
    startReading(*c);
    ++perClient[c->peer];
    Conn* key = c.get();
    conns.emplace(key, std::move(c));
    // A client usually sends its request with the handshake: read it before newer
    // connections can push this one out.
    onReadable(*key);
  }

  // The connection (of `peer`, or of anyone) closest to its end anyway, to make room: one
  // being refused, else the one that has waited longest for a whole request or sat idle
  // longest. A connection whose request runs is never chosen.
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
      if (c->state != Conn::State::Busy && now >= c->deadline) due.push_back(c.get());
    }
    for (Conn* c : due) {
      if (c->state == Conn::State::Reading) {
        refuse(*c, 408);
      } else {
        close(*c);
      }
    }
  }

  void close(Conn& c) {
    if (c.state != Conn::State::Busy) uncount(c);
    conns.erase(&c);
  }

  void uncount(const Conn& c) {
    auto it = perClient.find(c.peer);
    if (it != perClient.end() && --it->second == 0) perClient.erase(it);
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
    UIRequest in{
        req.method, req.path, std::string(req.header("Host")), std::string(req.header("Origin")),
        req.body,   job.ctx};
    UIResponse out;
    if (handler) {
      handler(in, out);
    } else {
      out = jsonErrorResponse(503, "not serving");
    }
    const bool keepAlive = req.keepAlive && !stopRequested;
    std::string bytes = encode(out, keepAlive, req.method == "HEAD");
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
};

LocalHTTPServer::LocalHTTPServer() : impl_(std::make_unique<Impl>()) {}

LocalHTTPServer::~LocalHTTPServer() = default;

Status LocalHTTPServer::bind(int port) {
  auto listener = tcp::listenLoopback(port, kBacklog);
  if (!listener) return fail(listener.error());
  impl_->listener = std::move(*listener);
  impl_->port = tcp::boundPort(impl_->listener);
  return {};
}

int LocalHTTPServer::port() const { return impl_->port; }

void LocalHTTPServer::setHandler(UIHandler handler) { impl_->handler = std::move(handler); }

void LocalHTTPServer::setLimits(const ServerLimits& limits) { impl_->limits = limits; }

Status LocalHTTPServer::serve() { return impl_->serve(); }

void LocalHTTPServer::shutdown() {
  impl_->stopRequested = true;
  impl_->waker.wake();
}

}  // namespace grimtally
