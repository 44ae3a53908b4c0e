/*
 * Hands cycle requests from the threads that ask to the loop that runs them, and brings each
 * result back through a ReplySlot. Every blocking wait registers an OnDoneGuard first, so the end
 * of a context wakes it as a queue change does. The wake-up callbacks hold their own share of the
 * inner state.
 */
#include "watcher/command_queue.h"

namespace grimtally {

void ReplySlot::put(Status result) {
  std::lock_guard lock(s_->m);
  // The first result stays; a later put changes nothing.
  if (s_->value) return;
  s_->value = std::move(result);
  s_->cv.notify_all();
}

Status ReplySlot::wait(const Context& ctx) {
  OnDoneGuard wake(ctx, [s = s_] {
    std::lock_guard lock(s->m);
    s->cv.notify_all();
  });
  std::unique_lock lock(s_->m);
  s_->cv.wait(lock, [&] { return s_->value.has_value() || ctx.done(); });
  // A result that is there wins even when the context has ended too.
  if (s_->value) return *s_->value;
  return fail(*ctx.err());
}

Status CommandQueue::push(const Context& ctx, syncCommand cmd) {
  OnDoneGuard wake(ctx, [s = s_] {
    std::lock_guard lock(s->m);
    s->notFull.notify_all();
  });
  std::unique_lock lock(s_->m);
  s_->notFull.wait(lock, [&] { return s_->items.size() < capacity_ || ctx.done(); });
  // Judged by room alone: a free place is used even after the context ended.
  if (s_->items.size() >= capacity_) return fail(*ctx.err());
  s_->items.push_back(std::move(cmd));
  s_->notEmpty.notify_one();
  return {};
}

bool CommandQueue::offer(syncCommand cmd) {
  std::lock_guard lock(s_->m);
  if (s_->items.size() >= capacity_) return false;
  s_->items.push_back(std::move(cmd));
  s_->notEmpty.notify_one();
  return true;
}

std::optional<syncCommand> CommandQueue::waitPop(const Context& ctx, Clock::time_point until) {
  OnDoneGuard wake(ctx, [s = s_] {
    std::lock_guard lock(s->m);
    s->notEmpty.notify_all();
  });
  std::unique_lock lock(s_->m);
  s_->notEmpty.wait_until(lock, until, [&] { return !s_->items.empty() || ctx.done(); });
  // Here an ended context wins, and queued requests stay queued.
  if (s_->items.empty() || ctx.done()) return std::nullopt;
  syncCommand cmd = std::move(s_->items.front());
  s_->items.pop_front();
  s_->notFull.notify_one();
  return cmd;
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(s_->m);
  return s_->items.size();
}

}  // namespace grimtally
