/*
 * Exercises Context, a tree of handles in which an end, by cancel or by deadline, travels from a
 * parent to its children and not upwards. The tests wait with sleepFor, register callbacks with
 * onDone and read the reason from err(). Callbacks run on the thread that ends the context, which
 * is the canceller or, for a deadline, a watchdog. CallLog notes a tag and a thread for each call,
 * so order and thread can be checked afterwards. Where timing matters, promises hold a callback at
 * a known point, and polling loops with a limit wait for the watchdog.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace grimtally {
namespace {

using namespace std::chrono_literals;

// Records, in order, which callbacks ran and on which thread.
struct CallLog {
  // Guards calls, which callbacks fill on a canceller or watchdog thread while the test thread
  // reads it.
  std::mutex mu;
  std::vector<std::pair<int, std::thread::id>> calls;

  // The returned callback keeps a pointer to this log, so the log must stay alive for as long as
  // the callback can still run.
  std::function<void()> entry(int tag) {
    return [this, tag] {
      std::lock_guard lk(mu);
      calls.emplace_back(tag, std::this_thread::get_id());
    };
  }
  // Hands out a copy made under the lock, so the test can look through it while callbacks may
  // still be adding entries.
  std::vector<std::pair<int, std::thread::id>> taken() {
    std::lock_guard lk(mu);
    return calls;
  }
};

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
  // cancel() runs the callbacks on the thread that calls it, so after this join the callback has
  // finished and fired can be checked.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(fired);
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacksOnTheWatchdog) {
  auto ctx = Context::withTimeout(Context::background(), 200ms);
  CallLog log;
  auto id = ctx.onDone(log.entry(1));
  ASSERT_NE(id, 0u);
  auto r = ctx.sleepFor(10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Deadline);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  // The wait above can return before the watchdog has run the callback, so this polls for at most
  // 200 times 5 ms, one second.
  for (int i = 0; i < 200 && log.taken().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto calls = log.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].second, std::this_thread::get_id());
  ctx.removeOnDone(id);
  // A child made later inherits the ended state; a cancel afterwards changes nothing.
  EXPECT_TRUE(Context::withCancel(ctx).done());
  ctx.cancel();
  EXPECT_EQ(ctx.err()->kind(), ErrorKind::Deadline);
}

TEST(Context, SleepsAndTheDeadlineOfTheEarlierOfParentAndChild) {
  auto ctx = Context::withCancel(Context::background());
  // A sleep that runs its full time is a success; the error result is kept for a context that ends
  // first.
  EXPECT_TRUE(ctx.sleepFor(1ms));
  EXPECT_FALSE(ctx.deadline());

  auto parent = Context::withTimeout(Context::background(), 10s);
  auto shorter = Context::withTimeout(parent, 20ms);
  auto longer = Context::withTimeout(parent, 60s);
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  // The child asked for 60 s under a parent with 10 s, and gets exactly the parent's deadline.
  EXPECT_EQ(*longer.deadline(), *parent.deadline());
  auto slept = shorter.sleepFor(10s);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().kind(), ErrorKind::Deadline);
  // The 20 ms child has expired, which must end neither its parent nor its sibling.
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(longer.done());
}

TEST(Context, CallbacksRunOnTheCancellingThreadInOrderBeforeTheChildren) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withCancel(child);
  // The tags give the expected order of the calls, not the order of registration: the parent's two
  // callbacks first, then the child's, then the grandchild's.
  CallLog log;
  (void)grandchild.onDone(log.entry(4));
  (void)parent.onDone(log.entry(1));
  (void)child.onDone(log.entry(3));
  (void)parent.onDone(log.entry(2));
  // If the removal failed, tag 99 would show up as a fifth call.
  auto removed = parent.onDone(log.entry(99));
  parent.removeOnDone(removed);

  std::thread::id canceller;
  std::thread t([&] {
    canceller = std::this_thread::get_id();
    parent.cancel();
    parent.cancel();  // twice is harmless
  });
  t.join();
  auto calls = log.taken();
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].first, i + 1);
    EXPECT_EQ(calls[i].second, canceller);
  }
  EXPECT_TRUE(grandchild.done());

  // Added after the end: never called, and the caller is told so.
  bool ran = false;
  // An id of 0 means that nothing was registered, which is why the deadline test asserts that its
  // id is not 0.
  EXPECT_EQ(parent.onDone([&] { ran = true; }), 0u);
  EXPECT_FALSE(ran);
}

// A wait that asks done() while holding the lock its own wake-up callback takes, at the
// moment the deadline has passed but the watchdog has not yet ended this context.
TEST(Context, AskingNeverRunsCallbacks) {
  auto parent = Context::withTimeout(Context::background(), 300ms);
  auto child = Context::withCancel(parent);  // ended by the parent's watchdog
  // entered reports that the watchdog has reached the parent's callback, and release lets it go on
  // to the child.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  (void)parent.onDone([&entered, released] {
    entered.set_value();
    released.wait();  // holds the watchdog between the parent and the child
  });
  std::mutex waitLock;
  CallLog log;
  std::atomic<bool> lockFree{false};
  (void)child.onDone([&] {
    // Tries the lock instead of waiting for it, so a lock held elsewhere is recorded as false and
    // does not hang the watchdog.
    lockFree = waitLock.try_lock();
    if (lockFree) waitLock.unlock();
    log.entry(1)();
  });

  entered.get_future().wait();
  {
    std::lock_guard lk(waitLock);
    // The child must answer from the deadline that has passed, although the watchdog is still held
    // and has not come to it.
    EXPECT_TRUE(child.done());
    EXPECT_EQ(child.err()->kind(), ErrorKind::Deadline);
    EXPECT_TRUE(log.taken().empty()) << "a callback ran inside done()";
  }
  // Comes after waitLock is given up; otherwise the child's callback could find it taken.
  release.set_value();
  for (int i = 0; i < 200 && log.taken().empty(); ++i) std::this_thread::sleep_for(5ms);
  auto calls = log.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].second, std::this_thread::get_id());
  EXPECT_TRUE(lockFree);
}

TEST(Context, RemovingWaitsForARunningCallback) {
  auto ctx = Context::withCancel(Context::background());
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto id = ctx.onDone([&entered, released, &finished] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  entered.get_future().wait();
  // The removal blocks until release is set further down, so it needs a thread of its own; called
  // here directly it would never return.
  auto removal = std::async(std::launch::async, [&] { ctx.removeOnDone(id); });
  EXPECT_EQ(removal.wait_for(50ms), std::future_status::timeout)
      << "removal returned while the callback still ran";
  release.set_value();
  removal.get();
  // The callback sets finished as its last act, so true at this point shows that the removal
  // waited for its end.
  EXPECT_TRUE(finished);
  canceller.join();

  // A callback may remove itself.
  auto other = Context::withCancel(Context::background());
  // The id is known only once onDone has returned, so the callback captures this variable by
  // reference; cancel() comes later and finds it filled.
  std::uint64_t self = 0;
  std::atomic<bool> ran{false};
  self = other.onDone([&] {
    // This runs inside the callback being removed, where waiting for that callback to finish would
    // never end.
    other.removeOnDone(self);
    ran = true;
  });
  other.cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, EndedAndDroppedChildrenAreForgotten) {
  auto parent = Context::withCancel(Context::background());
  for (int i = 0; i < 1000; ++i) {
    auto request = Context::withTimeout(parent, 120s);
    request.cancel();
  }
  EXPECT_EQ(parent.childCount(), 0u);
  // Each child is a temporary that dies with the statement, so here it is the drop, not an end,
  // that must take it off the parent's list.
  for (int i = 0; i < 1000; ++i) (void)Context::withCancel(parent);
  EXPECT_EQ(parent.childCount(), 0u);
  {
    auto expiring = Context::withTimeout(parent, 200ms);
    EXPECT_EQ(parent.childCount(), 1u);
    EXPECT_FALSE(expiring.sleepFor(10s));
    // The sleeper can wake before the watchdog has detached the child, hence the polling for up to
    // a second.
    for (int i = 0; i < 200 && parent.childCount() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(parent.childCount(), 0u) << "a child ended by its deadline";
  }
  auto live = Context::withCancel(parent);
  EXPECT_EQ(parent.childCount(), 1u);
  parent.cancel();
  EXPECT_TRUE(live.done());
  EXPECT_EQ(parent.childCount(), 0u);
}

TEST(Context, AnEndStillReachesAGrandchildWhoseParentNobodyHolds) {
  auto root = Context::withCancel(Context::background());
  // The middle context is a temporary without a handle after this statement, so the link from root
  // to grandchild must not depend on one.
  auto grandchild = Context::withCancel(Context::withCancel(root));
  root.cancel();
  EXPECT_TRUE(grandchild.done());

  // Only the dropped middle context has a watchdog.
  auto timed = Context::withCancel(Context::withTimeout(Context::background(), 500ms));
  std::atomic<bool> fired{false};
  OnDoneGuard guard(timed, [&] { fired = true; });
  ASSERT_FALSE(timed.done());
  // Allows up to five seconds for a deadline of 500 ms, so a slow machine does not fail the test.
  for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace grimtally
