#pragma once
// Cancellation plus an optional deadline, derivable like a tree: cancelling a parent
// ends every child. Every wait in the program (stability window, back-off, ticker,
// queue push, HTTP exchange) ends early when its context ends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace grimtally {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that never ends by itself.
  static Context background();
  // A child that ends when cancel() is called on it or when the parent ends.
  static Context withCancel(const Context& parent);
  // A child that also ends when the deadline passes (the earlier of its own and the parent's).
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context (and its children) with the "context canceled" error. Idempotent.
  void cancel() const;

  bool done() const;
  // The context's error once it has ended: Cancelled or Deadline.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` unless the context ends first; returns the context's error then.
  Status sleepFor(Clock::duration d) const;

  // Calls `fn` once when the context ends (at once if it already has). The returned id
  // removes the callback; callbacks run without the context's lock held.
  std::uint64_t onDone(std::function<void()> fn) const;
  void removeOnDone(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Registers a wake-up callback for the lifetime of a scope.
class OnDoneGuard {
 public:
  OnDoneGuard(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx.onDone(std::move(fn))) {}
  ~OnDoneGuard() { ctx_.removeOnDone(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  Context ctx_;
  std::uint64_t id_;
};

Error cancelledError();
Error deadlineError();

}  // namespace grimtally
