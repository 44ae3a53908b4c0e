/*
 * Opens loopback TCP listeners, takes connections from them, moves bytes without blocking, and
 * sleeps in poll() until a socket or a waker has something to do. listenLoopback makes the
 * listener, acceptOne turns one waiting connection into an owned Socket, and receive and sendSome
 * report each attempt as an IoState, so that WouldBlock sends the caller back to wait. Failures
 * are told by errno, which has to be read before another call can change it. The Waker is a pipe
 * whose read end joins the poll set.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/text.h"
#include "platform/tcp.h"
#include "platform/tcp_common.h"

namespace grimtally::tcp {

namespace {

int fdOf(Handle h) { return static_cast<int>(h); }

// With 0 strerror would give a text that reads like success, so a fixed phrase takes its place.
std::string errnoText(int err) {
  return err != 0 ? toLower(std::strerror(err)) : "address not available";
}

// F_SETFL replaces all the status flags, so the present ones are read first and kept.
bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// EINTR belongs here because a call cut short by a signal moved nothing and can simply be tried
// again.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

bool setCloseOnExec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// macOS has neither the flags of socket() and accept4() nor MSG_NOSIGNAL; its forms set the
// same properties one call later.
#if defined(__APPLE__)
int newSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) setCloseOnExec(fd);
  return fd;
}
int acceptSocket(int listener, sockaddr_storage* peer, socklen_t* len) {
  const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(peer), len);
  if (fd >= 0) {
    setCloseOnExec(fd);
    setNonBlocking(fd);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
  }
  return fd;
}
// Nothing is needed per send, since acceptSocket has already set SO_NOSIGPIPE on the connection.
constexpr int kSendFlags = 0;
#else
int newSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int acceptSocket(int listener, sockaddr_storage* peer, socklen_t* len) {
  return ::accept4(listener, reinterpret_cast<sockaddr*>(peer), len, SOCK_CLOEXEC | SOCK_NONBLOCK);
}
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// The loopback address of `at` with `port`, and its length.
socklen_t loopbackAddress(Loopback at, int port, sockaddr_storage& out) {
  out = {};
  if (at == Loopback::V6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof a;
}

}  // namespace

// h_ becomes kNone after the close, so a second call cannot close a descriptor number that the
// system has handed out again in the meantime.
void Socket::close() {
  if (h_ == kNone) return;
  ::close(fdOf(h_));
  h_ = kNone;
}

// Port 0 lets the system choose a free port, which boundPort then tells. Port 70000 fails with the
// text of EINVAL before any socket is made.
Result<Socket> listenLoopback(int port, int backlog, Loopback at) {
  auto failed = [port, at](int err) { return fail(common::listenError(at, port, errnoText(err))); };
  if (port < 0 || port > 65535) return failed(EINVAL);
  Socket s(newSocket(at == Loopback::V6 ? AF_INET6 : AF_INET));
  if (!s.valid()) return failed(errno);
  const int fd = fdOf(s.handle());
  // Here this only lets a restart reuse a port whose old connections linger; an active
  // listener still refuses a second bind.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Keeps the IPv6 listener to IPv6, so that an IPv4 listener can hold the same port number beside
  // it.
  if (at == Loopback::V6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_storage a{};
  const socklen_t len = loopbackAddress(at, port, a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return failed(errno);
  // A connection that poll() announced may be gone before it is accepted; on a blocking listener
  // acceptOne would then hang.
  if (::listen(fd, backlog) != 0 || !setNonBlocking(fd)) return failed(errno);
  return s;
}

bool hasIPv6Loopback() {
  // Tried once, by binding a passing socket to [::1] with port 0. The static keeps the answer for
  // the life of the process.
  static const bool has = [] {
    Socket s(newSocket(AF_INET6));
    if (!s.valid()) return false;
    sockaddr_storage a{};
    const socklen_t len = loopbackAddress(Loopback::V6, 0, a);
    return ::bind(fdOf(s.handle()), reinterpret_cast<sockaddr*>(&a), len) == 0;
  }();
  return has;
}

int boundPort(const Socket& listener) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fdOf(listener.handle()), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  // Ports are stored in network byte order: the bytes 0x1F 0x90 become 8080.
  return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// An empty optional means that there is nothing to take right now; the listener is still good.
// Only other errors come back as a failure.
Result<std::optional<Accepted>> acceptOne(const Socket& listener) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int fd = acceptSocket(fdOf(listener.handle()), &peer, &len);
  if (fd < 0) {
    const int err = errno;
    // A connection that was reset while it waited is simply gone.
    if (wouldBlock(err) || err == ECONNABORTED) return std::optional<Accepted>();
    return fail(cat("accept tcp: ", errnoText(err)));
  }
  Accepted out{Socket(fd), {}};
  // A reply's body must not wait behind its headers for the client's delayed
  // acknowledgement. (Figure: reused-connection latency, bench/connection_latency.py.)
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  out.localPort = boundPort(listener);
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    out.peerPort = ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port);
    if (::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr, text, sizeof text))
      out.peer = text;
  } else {
    out.peerPort = ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port);
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(peer).sin_addr, text, sizeof text))
      out.peer = text;
  }
  return std::optional<Accepted>(std::move(out));
}

// 0 from recv means that the peer has finished sending. That holds only for n above 0, since an
// empty buffer gives 0 as well.
Io receive(const Socket& s, char* buf, std::size_t n) {
  const ssize_t got = ::recv(fdOf(s.handle()), buf, n, 0);
  if (got > 0) return {IoState::Done, static_cast<std::size_t>(got)};
  if (got == 0) return {IoState::Closed};
  return {wouldBlock(errno) ? IoState::WouldBlock : IoState::Failed};
}

// Done may cover less than n: with 5000 bytes offered and room for 3000 it reports 3000, and the
// caller has to offer the other 2000 again.
Io sendSome(const Socket& s, const char* buf, std::size_t n) {
  const ssize_t sent = ::send(fdOf(s.handle()), buf, n, kSendFlags);
  if (sent >= 0) return {IoState::Done, static_cast<std::size_t>(sent)};
  const int err = errno;
  if (wouldBlock(err)) return {IoState::WouldBlock};
  return {err == EPIPE || err == ECONNRESET ? IoState::Closed : IoState::Failed};
}

void shutdownSend(const Socket& s) { ::shutdown(fdOf(s.handle()), SHUT_WR); }

struct Waker::Impl {
  int fds[2] = {-1, -1};
};

Waker::Waker() : impl_(new Impl) {
  if (::pipe(impl_->fds) != 0) {
    impl_->fds[0] = impl_->fds[1] = -1;
    return;
  }
  // Neither end may block: wait() reads until the pipe is empty, and wake() has to return even
  // when it is full.
  for (int fd : impl_->fds) {
    setCloseOnExec(fd);
    setNonBlocking(fd);
  }
}

Waker::~Waker() {
  for (int fd : impl_->fds) {
    if (fd >= 0) ::close(fd);
  }
  delete impl_;
}

bool Waker::valid() const { return impl_->fds[0] >= 0; }

void Waker::wake() {
  const char b = 1;
  // A full pipe already holds a wake-up.
  (void)!::write(impl_->fds[1], &b, 1);
}

bool wait(std::vector<WaitItem>& items, Waker* waker,
          std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> fds;
  // The extra place is the waker's. It goes last, so that fds[i] and items[i] belong together.
  fds.reserve(items.size() + 1);
  for (const WaitItem& it : items) {
    short events = 0;
    if (it.read) events |= POLLIN;
    if (it.write) events |= POLLOUT;
    fds.push_back(pollfd{fdOf(it.sock), events, 0});
  }
  if (waker) fds.push_back(pollfd{waker->impl()->fds[0], POLLIN, 0});
  const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), common::waitMillis(timeout));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // poll() reports POLLERR and POLLHUP unasked, and they count as ready too, so that the next
    // read or write finds the error. A timeout clears every item.
    items[i].ready = n > 0 && fds[i].revents != 0;
  }
  if (n <= 0 || !waker || fds.back().revents == 0) return false;
  char drain[64];
  // Takes out all wake-ups at once, so that ten of them end one wait and not ten.
  while (::read(waker->impl()->fds[0], drain, sizeof drain) > 0) {
  }
  return true;
}

}  // namespace grimtally::tcp
