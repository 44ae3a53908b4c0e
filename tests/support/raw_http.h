#pragma once
// A plain TCP client on loopback for tests that need to send what an HTTP library will not:
// requests cut anywhere, sent slowly, pipelined, or abandoned. The one raw HTTP client of the
// tests: the stand-in's control calls use it too.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace grimtally::testing {

// The few socket calls a raw client needs, on Winsock or POSIX sockets.
namespace rawsock {
#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNone = INVALID_SOCKET;
inline Socket open(int family) {
  static const bool up = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)up;
  return ::socket(family, SOCK_STREAM, IPPROTO_TCP);
}
inline int sendSome(Socket s, std::string_view b) {
  return ::send(s, b.data(), static_cast<int>(b.size()), 0);
}
inline int recvSome(Socket s, char* buf, int n) { return ::recv(s, buf, n, 0); }
inline void shutdownSend(Socket s) { ::shutdown(s, SD_SEND); }
inline void close(Socket s) { ::closesocket(s); }
inline int pollIn(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
#else
using Socket = int;
inline constexpr Socket kNone = -1;
inline Socket open(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline long sendSome(Socket s, std::string_view b) {
  return ::send(s, b.data(), b.size(), MSG_NOSIGNAL);
}
inline long recvSome(Socket s, char* buf, int n) {
  return ::recv(s, buf, static_cast<std::size_t>(n), 0);
}
inline void shutdownSend(Socket s) { ::shutdown(s, SHUT_WR); }
inline void close(Socket s) { ::close(s); }
inline int pollIn(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
#endif

// 127.0.0.1:port, or [::1]:port, in `out`; its length.
inline socklen_t loopbackAddress(int port, bool ipv6, sockaddr_storage& out) {
  out = {};
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof a;
}
}  // namespace rawsock

// One connection to 127.0.0.1:port, or [::1]:port; ok() is false when it could not connect.
class RawConn {
 public:
  explicit RawConn(int port, bool ipv6 = false) {
    fd_ = rawsock::open(ipv6 ? AF_INET6 : AF_INET);
    if (fd_ == rawsock::kNone) return;
    sockaddr_storage a{};
    const socklen_t len = rawsock::loopbackAddress(port, ipv6, a);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) close();
  }
  ~RawConn() { close(); }
  RawConn(RawConn&& o) noexcept
      : fd_(o.fd_), pending_(std::move(o.pending_)), peerClosed_(o.peerClosed_) {
    o.fd_ = rawsock::kNone;
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ != rawsock::kNone; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = rawsock::sendSome(fd_, bytes);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownSend() { rawsock::shutdownSend(fd_); }
  void close() {
    if (fd_ != rawsock::kNone) rawsock::close(fd_);
    fd_ = rawsock::kNone;
  }

  // One whole answer (status line, headers and a Content-Length body unless `bodyless`, as
  // for HEAD), or what arrived before the peer closed or `wait` passed.
  std::string readResponse(std::chrono::milliseconds wait = std::chrono::seconds(10),
                           bool bodyless = false) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto whole = takeResponse(bodyless)) return *whole;
      if (!readSome(until)) {
        std::string rest = std::move(pending_);
        pending_.clear();
        return rest;
      }
    }
  }

  // Whether the peer ends the connection within `wait` (what it sends before is dropped).
  bool closedByPeer(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (readSome(until)) pending_.clear();
    return peerClosed_;
  }

 private:
  std::optional<std::string> takeResponse(bool bodyless) {
    const auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const auto at = pending_.find("Content-Length: ");
    if (at != std::string::npos && at < end && !bodyless) {
      length = std::strtoul(pending_.c_str() + at + 16, nullptr, 10);
    }
    if (pending_.size() < end + 4 + length) return std::nullopt;
    std::string whole = pending_.substr(0, end + 4 + length);
    pending_.erase(0, whole.size());
    return whole;
  }

  // False once the peer has closed or the time is up.
  bool readSome(std::chrono::steady_clock::time_point until) {
    if (fd_ == rawsock::kNone || peerClosed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (rawsock::pollIn(fd_, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const auto n = rawsock::recvSome(fd_, buf, sizeof buf);
    if (n <= 0) {
      peerClosed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  rawsock::Socket fd_ = rawsock::kNone;
  std::string pending_;
  bool peerClosed_ = false;
};

// The body of an answer readResponse() returned.
inline std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace grimtally::testing
