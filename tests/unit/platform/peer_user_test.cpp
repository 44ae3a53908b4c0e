// Whose process holds the other end of a loopback connection.
#include "platform/peer_user.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <optional>
#include <vector>

#include "platform/tcp.h"
#include "support/raw_http.h"

namespace grimtally {
namespace {

// The server's side of one connection `connect` makes to a fresh listener.
template <typename Connect>
std::optional<tcp::Accepted> acceptFrom(tcp::Loopback at, Connect connect) {
  // Port 0 lets the system pick a free port, which boundPort then reports to the client.
  auto listener = tcp::listenLoopback(0, 4, at);
  if (!listener) return std::nullopt;
  // The client can connect before anything accepts: the system queues the connection on the
  // listener.
  connect(tcp::boundPort(*listener));
  // At most 100 waits of 50 ms, about five seconds, so a client that never arrives fails the test
  // instead of hanging it.
  for (int i = 0; i < 100; ++i) {
    std::vector<tcp::WaitItem> items{{listener->handle(), true, false}};
    tcp::wait(items, nullptr, std::chrono::milliseconds(50));
    auto got = tcp::acceptOne(*listener);
    if (got && *got) return std::move(**got);
  }
  return std::nullopt;
}

TEST(LoopbackPeer, OursAndAnotherAccounts) {
#ifdef _WIN32
  EXPECT_EQ(loopbackPeerIsThisUser(1, 2), std::nullopt) << "Windows cannot tell";
#else
  for (tcp::Loopback at : {tcp::Loopback::V4, tcp::Loopback::V6}) {
    if (at == tcp::Loopback::V6 && !tcp::hasIPv6Loopback()) continue;
    // Declared outside the lambda so that the client's end is still open when its owner is looked
    // up.
    std::optional<testing::RawConn> client;
    auto server = acceptFrom(at, [&](int port) { client.emplace(port, at == tcp::Loopback::V6); });
    ASSERT_TRUE(server && client && client->ok());
    EXPECT_EQ(loopbackPeerIsThisUser(server->peerPort, server->localPort), true);
  }
  // No connection has port 0, so the answer is unknown, not "another user".
  EXPECT_EQ(loopbackPeerIsThisUser(0, 1), std::nullopt);

  // Another account's connection, where the tests may become one.
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody || nobody->pw_uid == 0) {
    GTEST_SKIP() << "another account's connection needs root and the user \"nobody\"";
  }
  pid_t child = -1;
  auto server = acceptFrom(tcp::Loopback::V4, [&](int port) {
    // The child connects while the parent returns at once to accept.
    child = ::fork();
    if (child == 0) {
      // The group goes first: once the user is no longer root, it could not be changed.
      if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
      testing::RawConn c(port);
      // Held open until the server's side closes.
      (void)c.closedByPeer(std::chrono::seconds(10));
      ::_exit(0);
    }
  });
  ASSERT_TRUE(server);
  EXPECT_EQ(loopbackPeerIsThisUser(server->peerPort, server->localPort), false);
  // Closing first ends the child's wait, so waitpid need not sit out its ten seconds.
  server->sock.close();
  int status = 0;
  ::waitpid(child, &status, 0);
#endif
}

}  // namespace
}  // namespace grimtally
