#pragma once
// Loopback TCP for the status server: a listener, its connections and one wait over many of
// them. Every socket is non-blocking and never inherited by a child process; handles are
// opaque numbers, so no system type leaks out of the platform layer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace grimtally::tcp {

using Handle = std::intptr_t;

// Owns one socket and closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(Handle h) : h_(h) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, kNone);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return h_ != kNone; }
  Handle handle() const { return h_; }
  void close();

  static constexpr Handle kNone = -1;

 private:
  Handle h_ = kNone;
};

enum class Loopback { V4, V6 };  // 127.0.0.1 or [::1]

// A listener on 127.0.0.1:port or [::1]:port (0 takes any free port) that holds the port
// exclusively, so a second instance's bind fails. The error reads
// "listen tcp 127.0.0.1:<port>: bind: <reason>" (or "[::1]:<port>") with the reason in lower
// case ("address already in use").
Result<Socket> listenLoopback(int port, int backlog, Loopback at = Loopback::V4);
// Whether this system has an IPv6 loopback address to listen on at all.
bool hasIPv6Loopback();
// The port a listener is bound to.
int boundPort(const Socket& listener);

struct Accepted {
  Socket sock;       // non-blocking, sends each write at once (no Nagle delay)
  std::string peer;  // the peer's address without the port ("127.0.0.1", "::1")
  int peerPort = 0;
  int localPort = 0;  // the listener's
};
// The next waiting connection; none when nobody waits. An error (out of descriptors, say)
// leaves the connection waiting: the caller should pause before it accepts again.
Result<std::optional<Accepted>> acceptOne(const Socket& listener);

enum class IoState { Done, WouldBlock, Closed, Failed };
struct Io {
  IoState state;
  std::size_t bytes = 0;  // with Done
};
// At most `n` bytes; Closed when the peer has ended its side.
Io receive(const Socket& s, char* buf, std::size_t n);
// Part of `n` bytes or more; never raises a signal for a peer that has gone.
Io sendSome(const Socket& s, const char* buf, std::size_t n);

// Ends the sending side: the peer reads what was sent, then the end.
void shutdownSend(const Socket& s);

// Interrupts a wait() from another thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool valid() const;
  void wake();

  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

struct WaitItem {
  Handle sock;
  bool read = false;   // wait until readable (data, a waiting connection, or the peer's end)
  bool write = false;  // wait until there is room to send
  // Filled in by wait(): ready for what was asked, or failed (the caller then reads or
  // writes and sees why).
  bool ready = false;
};
// Waits until an item is ready, the waker is woken (true) or `timeout` passes; without a
// timeout, for as long as that takes. The waker's wake-ups are consumed. `waker` may be null.
bool wait(std::vector<WaitItem>& items, Waker* waker,
          std::optional<std::chrono::milliseconds> timeout);

}  // namespace grimtally::tcp
