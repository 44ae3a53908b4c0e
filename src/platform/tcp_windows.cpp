/*
 * Listens on the loopback address through Winsock, accepts connections, moves bytes over them, and
 * waits with WSAPoll for sockets or a waker. The sockets created here all go through newSocket,
 * which starts Winsock first. Errors come from WSAGetLastError and are read right after the
 * failing call. sockOf and handleOf convert between Winsock's type and the portable Handle, with
 * INVALID_SOCKET becoming Socket::kNone so that valid() can be asked of the result.
 */
#include <winsock2.h>
// winsock2.h before windows.h, which would bring in the old winsock.h.
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "base/strings.h"
#include "base/text.h"
#include "platform/tcp.h"
#include "platform/tcp_common.h"
#include "platform/wide.h"

namespace grimtally::tcp {

namespace {

SOCKET sockOf(Handle h) { return static_cast<SOCKET>(h); }
Handle handleOf(SOCKET s) { return s == INVALID_SOCKET ? Socket::kNone : static_cast<Handle>(s); }

// WSAStartup has to come before other Winsock calls. The static's initializer runs it once, even
// when several threads arrive together. If it fails, the socket call that follows fails too and
// carries the error.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string socketErrorText(int err) {
  return err != 0 ? toLower(windowsErrorText(static_cast<unsigned long>(err)))
                  : "address not available";
}

bool wouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }

// Not inherited by child processes, and never blocking.
SOCKET newSocket(int type, int protocol, int family = AF_INET) {
  startWinsock();
  // The flag works at creation, so no child process started in between can inherit the handle.
  return WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

// The loopback address of `at` with `port`, and its length.
int loopbackAddress(Loopback at, int port, sockaddr_storage& out) {
  out = {};
  if (at == Loopback::V6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<u_short>(port));
    a.sin6_addr = in6addr_loopback;
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof a;
}

// A nonzero FIONBIO turns blocking off. Listeners, accepted connections and the waker's socket
// each pass through here.
void setNonBlocking(SOCKET s) {
  u_long yes = 1;
  ioctlsocket(s, FIONBIO, &yes);
}

}  // namespace

// Clearing h_ makes a second call do nothing; the system may have given the old handle value to
// another socket by then.
void Socket::close() {
  if (h_ == kNone) return;
  closesocket(sockOf(h_));
  h_ = kNone;
}

Result<Socket> listenLoopback(int port, int backlog, Loopback at) {
  auto failed = [port, at](int err) {
    return fail(common::listenError(at, port, socketErrorText(err)));
  };
  // Checked before the cast to u_short in loopbackAddress, which would quietly turn 65537 into 1.
  if (port < 0 || port > 65535) return failed(WSAEINVAL);
  Socket s(handleOf(newSocket(SOCK_STREAM, IPPROTO_TCP, at == Loopback::V6 ? AF_INET6 : AF_INET)));
  if (!s.valid()) return failed(WSAGetLastError());
  const SOCKET sock = sockOf(s.handle());
  // SO_REUSEADDR here would let a second process bind the same port; exclusive use makes
  // its bind fail, as the single-instance rule needs.
  BOOL yes = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
  if (at == Loopback::V6) {
    DWORD only = 1;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
  }
  sockaddr_storage a{};
  const int len = loopbackAddress(at, port, a);
  if (bind(sock, reinterpret_cast<sockaddr*>(&a), len) != 0) return failed(WSAGetLastError());
  if (listen(sock, backlog) != 0) return failed(WSAGetLastError());
  setNonBlocking(sock);
  return s;
}

// Port 0 keeps the trial bind from clashing with a port in use, so a failure speaks of the address
// itself. The result is kept for later calls.
bool hasIPv6Loopback() {
  static const bool has = [] {
    Socket s(handleOf(newSocket(SOCK_STREAM, IPPROTO_TCP, AF_INET6)));
    if (!s.valid()) return false;
    sockaddr_storage a{};
    const int len = loopbackAddress(Loopback::V6, 0, a);
    return bind(sockOf(s.handle()), reinterpret_cast<sockaddr*>(&a), len) == 0;
  }();
  return has;
}

// Gives the real port even when the listener was asked for port 0. A result of 0 means that the
// lookup failed.
int boundPort(const Socket& listener) {
  sockaddr_storage a{};
  int len = sizeof a;
  if (getsockname(sockOf(listener.handle()), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
}

Result<std::optional<Accepted>> acceptOne(const Socket& listener) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  SOCKET s = accept(sockOf(listener.handle()), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    // WSAECONNRESET here means that the peer gave up before its connection was taken. That
    // concerns this one connection and not the listener, so the result is empty and no error.
    if (wouldBlock(err) || err == WSAECONNRESET) return std::optional<Accepted>();
    return fail(cat("accept tcp: ", socketErrorText(err)));
  }
  Accepted out{Socket(handleOf(s)), {}};
  // accept() has no flag against inheritance, so it is taken away afterwards.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  setNonBlocking(s);
  // (Figure: reused-connection latency, bench/connection_latency.py.)
  BOOL yes = TRUE;
  // Sends small pieces at once; otherwise a reply's body could wait until the client acknowledges
  // the headers.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  out.localPort = boundPort(listener);
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    out.peerPort = ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port);
    if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr, text, sizeof text))
      out.peer = text;
  } else {
    out.peerPort = ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port);
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(peer).sin_addr, text, sizeof text))
      out.peer = text;
  }
  return std::optional<Accepted>(std::move(out));
}

Io receive(const Socket& s, char* buf, std::size_t n) {
  // recv takes its length as an int, so a larger buffer is cut to 1 << 30 bytes: of 3 GiB at most
  // 1 GiB is filled per call, and the result tells how much really came.
  const int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
  const int got = recv(sockOf(s.handle()), buf, want, 0);
  if (got > 0) return {IoState::Done, static_cast<std::size_t>(got)};
  if (got == 0) return {IoState::Closed};
  const int err = WSAGetLastError();
  if (wouldBlock(err)) return {IoState::WouldBlock};
  return {err == WSAECONNRESET || err == WSAECONNABORTED ? IoState::Closed : IoState::Failed};
}

// As with any non-blocking send, fewer bytes than offered may be taken. The caller goes on from
// the count in the result.
Io sendSome(const Socket& s, const char* buf, std::size_t n) {
  const int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
  const int sent = send(sockOf(s.handle()), buf, want, 0);
  if (sent >= 0) return {IoState::Done, static_cast<std::size_t>(sent)};
  const int err = WSAGetLastError();
  if (wouldBlock(err)) return {IoState::WouldBlock};
  return {err == WSAECONNRESET || err == WSAECONNABORTED ? IoState::Closed : IoState::Failed};
}

void shutdownSend(const Socket& s) { shutdown(sockOf(s.handle()), SD_SEND); }

// WSAPoll waits on sockets only: the waker is a loopback datagram socket that sends to itself.
struct Waker::Impl {
  // Stays INVALID_SOCKET until the constructor's last step, so valid() is true only for a waker
  // that is bound and knows its own address.
  SOCKET sock = INVALID_SOCKET;
  sockaddr_in self{};
};

Waker::Waker() : impl_(new Impl) {
  SOCKET s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // The address in a has port 0, so the system picks one; getsockname then writes it into self,
  // where wake() sends.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&impl_->self), &len) != 0) {
    closesocket(s);
    return;
  }
  setNonBlocking(s);
  impl_->sock = s;
}

Waker::~Waker() {
  if (impl_->sock != INVALID_SOCKET) closesocket(impl_->sock);
  delete impl_;
}

bool Waker::valid() const { return impl_->sock != INVALID_SOCKET; }

// Only the arrival of the datagram counts, not its byte: it makes the waker's own socket readable,
// which ends WSAPoll in wait().
void Waker::wake() {
  const char b = 1;
  sendto(impl_->sock, &b, 1, 0, reinterpret_cast<const sockaddr*>(&impl_->self),
         sizeof impl_->self);
}

bool wait(std::vector<WaitItem>& items, Waker* waker,
          std::optional<std::chrono::milliseconds> timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(items.size() + 1);
  for (const WaitItem& it : items) {
    SHORT events = 0;
    if (it.read) events |= POLLRDNORM;
    if (it.write) events |= POLLWRNORM;
    fds.push_back(WSAPOLLFD{sockOf(it.sock), events, 0});
  }
  // Added last, so that the indexes of items and fds agree and fds.back() is the waker.
  if (waker) fds.push_back(WSAPOLLFD{waker->impl()->sock, POLLRDNORM, 0});
  const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), common::waitMillis(timeout));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Errors and hang-ups are reported without being asked for and count as ready, so that the
    // next recv or send meets them.
    items[i].ready = n > 0 && fds[i].revents != 0;
  }
  if (n <= 0 || !waker || fds.back().revents == 0) return false;
  char drain[64];
  // Each wake-up is a datagram of its own and recv takes one at a time, so the loop runs until the
  // non-blocking socket has none left. Otherwise old wake-ups would end later waits.
  while (recv(waker->impl()->sock, drain, sizeof drain, 0) > 0) {
  }
  return true;
}

}  // namespace grimtally::tcp
