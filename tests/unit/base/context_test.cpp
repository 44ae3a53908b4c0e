#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace grimtally {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndWaits) {
  auto root = Context::background();
  auto parent = Context::withCancel(root);
  auto child = Context::withCancel(parent);
  std::atomic<bool> fired{false};
  OnDoneGuard guard(child, [&] { fired = true; });
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    parent.cancel();
  });
  auto r = child.sleepFor(10s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(fired);
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  std::atomic<bool> fired{false};
  auto id = ctx.onDone([&] { fired = true; });
  auto r = ctx.sleepFor(10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Deadline);
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  ctx.removeOnDone(id);
  // A child made later inherits the ended state.
  EXPECT_TRUE(Context::withCancel(ctx).done());
}

TEST(Context, SleepReturnsNormallyAndCallbackOnEndedContextRunsAtOnce) {
  auto ctx = Context::withCancel(Context::background());
  EXPECT_TRUE(ctx.sleepFor(1ms));
  ctx.cancel();
  ctx.cancel();  // twice is harmless
  bool ran = false;
  ctx.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace grimtally
