// The one wait of the status server over many sockets.
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "support/raw_http.h"

namespace grimtally {
namespace {

// A wait without a time-out lasts until something happens, and ends at either kind of event:
// the waker (the server's stop, a worker's answer) or a socket that became ready.
TEST(TcpWait, WithoutATimeOutEndsAtTheWakerOrAReadySocket) {
  auto listener = tcp::listenLoopback(0, 4);
  ASSERT_TRUE(listener);
  for (const bool byWaker : {true, false}) {
    SCOPED_TRACE(byWaker ? "woken" : "a connection arrives");
    tcp::Waker waker;
    ASSERT_TRUE(waker.valid());
    std::vector<tcp::WaitItem> items{{listener->handle(), true, false}};
    bool woken = false;
    std::thread waiting([&] { woken = tcp::wait(items, &waker, std::nullopt); });
    std::optional<testing::RawConn> client;
    if (byWaker) {
      waker.wake();
    } else {
      client.emplace(tcp::boundPort(*listener));
    }
    waiting.join();
    EXPECT_EQ(woken, byWaker);
    EXPECT_EQ(items[0].ready, !byWaker);
    if (client) {
      auto accepted = tcp::acceptOne(*listener);
      EXPECT_TRUE(accepted && *accepted);
    }
  }
}

}  // namespace
}  // namespace grimtally
