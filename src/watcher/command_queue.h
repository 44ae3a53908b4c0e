#pragma once
// The loop's inbox: a small bounded queue of cycle requests whose waits end early when
// the caller's context ends, so a request never blocks a page request past its deadline.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace grimtally {

// A one-slot reply for one request; the loop fills it once, the requester may be gone.
struct ReplySlot {
  void put(Status result);
  // The result, or the context's error if it ends first.
  Status wait(const Context& ctx);

 private:
  // Shared with the context's wake-up callback, which may still run after a wait ends.
  struct Inner {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Status> value;
  };
  std::shared_ptr<Inner> s_ = std::make_shared<Inner>();
};

struct syncCommand {
  bool forceFull = false;
  std::shared_ptr<ReplySlot> done;  // absent when nobody waits for the result
  // Asked for by the save watch rather than a person: runs as a tick's cycle does, so the
  // back-off holds and nothing is logged for an unchanged file.
  bool automatic = false;
};

class CommandQueue {
 public:
  explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; the context's error if it ends first.
  Status push(const Context& ctx, syncCommand cmd);
  // Never waits; false when the queue is full.
  bool offer(syncCommand cmd);
  // The oldest request, or none once `until` has passed or the context has ended.
  std::optional<syncCommand> waitPop(const Context& ctx, Clock::time_point until);
  std::size_t size() const;

 private:
  struct Inner {
    std::mutex m;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<syncCommand> items;
  };
  const std::size_t capacity_;
  std::shared_ptr<Inner> s_ = std::make_shared<Inner>();
};

}  // namespace grimtally
