#pragma once
// Cancellation plus an optional deadline, derivable like a tree: cancelling a parent
// ends every child. Every wait in the program (stability window, back-off, ticker,
// queue push, HTTP exchange) ends early when its context ends.
//
// Callbacks run only on the thread that ends a context: the one calling cancel() (on
// the context or an ancestor) or the deadline's watchdog. Asking whether a context has
// ended never runs one, so a caller may ask while holding a lock that a callback takes.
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

  // Ends this context (and its children) with the "context canceled" error, or with the
  // deadline error when the deadline has already passed. Idempotent.
  void cancel() const;

  bool done() const;
  // The context's error once it has ended: Cancelled or Deadline. A passed deadline
  // counts at once, even before the watchdog has run the callbacks.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` unless the context ends first; returns the context's error then.
  Status sleepFor(Clock::duration d) const;

  // Calls `fn` once when the context ends, on the thread that ends it. Callbacks run in
  // the order they were added, before the children end. Returns 0 and never calls `fn`
  // when the context has already ended: the caller checks done() after adding.
  std::uint64_t onDone(std::function<void()> fn) const;
  // After this returns the callback is not running (unless it is the caller) and never will;
  // so it waits for a running one, and must not be called under a lock the callback takes.
  void removeOnDone(std::uint64_t id) const;

  // Children that have not ended yet; an ended or dropped child is forgotten.
  std::size_t childCount() const;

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
