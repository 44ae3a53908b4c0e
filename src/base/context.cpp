#include "base/context.h"

#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace grimtally {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;  // the end, and the end of each callback run
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // A child keeps its parent, so an ancestor's end still reaches it through any middle
  // context that nobody holds any more.
  std::shared_ptr<State> parent;
  std::unordered_map<const State*, std::weak_ptr<State>> children;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t nextId = 1;
  // The callback finish() is running, so that removeOnDone can wait until it returns.
  std::uint64_t runningId = 0;
  std::thread::id runningOn;

  ~State() { leaveParent(); }

  bool expiredLocked() const { return deadline && Clock::now() >= *deadline; }

  void finish(const Error& e) {
    std::unordered_map<const State*, std::weak_ptr<State>> kids;
    Error ended = e;
    {
      std::lock_guard lk(mu);
      if (err) return;
      // A cancel that comes after the deadline reads as the deadline, as err() already did.
      if (expiredLocked()) ended = deadlineError();
      err = ended;
      kids.swap(children);
    }
    cv.notify_all();
    runCallbacks();
    for (auto& [key, weak] : kids) {
      if (auto kid = weak.lock()) kid->finish(ended);
    }
    leaveParent();
  }

  // One at a time and without the lock, each taken off the list before it runs.
  void runCallbacks() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) return;
        runningId = callbacks.front().first;
        runningOn = std::this_thread::get_id();
        fn = std::move(callbacks.front().second);
        callbacks.pop_front();
      }
      fn();
      {
        std::lock_guard lk(mu);
        runningId = 0;
      }
      cv.notify_all();
    }
  }

  // An ended or dropped child has nothing left to receive from its parent. Only the one
  // thread that ends the context, or its destructor, gets here.
  void leaveParent() {
    if (!parent) return;
    {
      std::lock_guard lk(parent->mu);
      parent->children.erase(this);
    }
    parent.reset();
  }
};

Error cancelledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorKind::Deadline); }

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  std::lock_guard lk(parent.s_->mu);
  child->deadline = parent.s_->deadline;
  if (parent.s_->err) {
    child->err = parent.s_->err;
  } else {
    child->parent = parent.s_;
    parent.s_->children.emplace(child.get(), child);
  }
  return Context(child);
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  Context c = withCancel(parent);
  const auto at = Clock::now() + timeout;
  {
    std::lock_guard lk(c.s_->mu);
    if (c.s_->err) return c;
    if (c.s_->deadline && *c.s_->deadline <= at) return c;  // the parent's watchdog comes first
    c.s_->deadline = at;
  }
  // The watchdog ends the context at the deadline, so callbacks (curl aborts, queue
  // waits) run on time; it stops waiting as soon as the context ends otherwise.
  std::weak_ptr<State> weak = c.s_;
  std::thread([weak, at] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::unique_lock lk(s->mu);
      if (s->cv.wait_until(lk, at, [&] { return s->err.has_value(); })) return;
    }
    s->finish(deadlineError());
  }).detach();
  return c;
}

void Context::cancel() const { s_->finish(cancelledError()); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  if (s_->err) return s_->err;
  if (s_->expiredLocked()) return deadlineError();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Status Context::sleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  auto stopAt = until;
  if (s_->deadline && *s_->deadline < stopAt) stopAt = *s_->deadline;
  s_->cv.wait_until(lk, stopAt, [&] { return s_->err.has_value(); });
  if (s_->err) return fail(*s_->err);
  if (Clock::now() < until) return fail(deadlineError());  // the deadline came first
  return {};
}

std::uint64_t Context::onDone(std::function<void()> fn) const {
  std::lock_guard lk(s_->mu);
  if (s_->err) return 0;
  const auto id = s_->nextId++;
  s_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void Context::removeOnDone(std::uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lk(s_->mu);
  std::erase_if(s_->callbacks, [id](const auto& p) { return p.first == id; });
  if (s_->runningId == id && s_->runningOn == std::this_thread::get_id()) return;  // by itself
  s_->cv.wait(lk, [&] { return s_->runningId != id; });
}

std::size_t Context::childCount() const {
  std::lock_guard lk(s_->mu);
  return s_->children.size();
}

}  // namespace grimtally
