#include "base/context.h"

#include <thread>
#include <utility>
#include <vector>

namespace grimtally {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t nextId = 1;

  void finish(Error e) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(e);
      cbs.swap(callbacks);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->finish(*err);
  }

  // Turns a passed deadline into the ended state, so that err() and callbacks agree.
  void checkDeadline() {
    bool expired = false;
    {
      std::lock_guard lk(mu);
      expired = !err && deadline && Clock::now() >= *deadline;
    }
    if (expired) finish(deadlineError());
  }
};

Error cancelledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorKind::Deadline); }

Context Context::background() { return Context(std::make_shared<State>()); }

static void link(const std::shared_ptr<Context::State>& parent,
                 const std::shared_ptr<Context::State>& child) {
  std::optional<Error> parentErr;
  {
    std::lock_guard lk(parent->mu);
    if (parent->err) {
      parentErr = parent->err;
    } else {
      parent->children.push_back(child);
      child->deadline = parent->deadline;
    }
  }
  if (parentErr) child->finish(*parentErr);
}

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  parent.s_->checkDeadline();
  link(parent.s_, s);
  return Context(s);
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  Context c = withCancel(parent);
  auto at = Clock::now() + timeout;
  {
    std::lock_guard lk(c.s_->mu);
    if (!c.s_->deadline || at < *c.s_->deadline) c.s_->deadline = at;
  }
  // A small watchdog makes the deadline fire callbacks (curl aborts, queue waits) on time.
  std::weak_ptr<State> weak = c.s_;
  std::thread([weak, at] {
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock lk(s->mu);
    if (s->cv.wait_until(lk, at, [&] { return s->err.has_value(); })) return;
    lk.unlock();
    s->finish(deadlineError());
  }).detach();
  return c;
}

void Context::cancel() const { s_->finish(cancelledError()); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  s_->checkDeadline();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Status Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  auto stopAt = until;
  if (s_->deadline && *s_->deadline < stopAt) stopAt = *s_->deadline;
  s_->cv.wait_until(lk, stopAt, [&] { return s_->err.has_value(); });
  if (s_->err) return fail(*s_->err);
  if (Clock::now() < until) {  // the deadline came first
    lk.unlock();
    s_->checkDeadline();
    return fail(deadlineError());
  }
  return {};
}

std::uint64_t Context::onDone(std::function<void()> fn) const {
  s_->checkDeadline();
  std::unique_lock lk(s_->mu);
  if (s_->err) {
    lk.unlock();
    fn();
    return 0;
  }
  auto id = s_->nextId++;
  s_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void Context::removeOnDone(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  std::erase_if(s_->callbacks, [id](const auto& p) { return p.first == id; });
}

}  // namespace grimtally
