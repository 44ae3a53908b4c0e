#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>

#include "platform/stop_signals.h"

namespace grimtally {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// They stay blocked to the end: a second signal during the stop is ignored, as it must.
StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() = default;

bool StopSignals::wait(const Context& svc) {
  // The end of `svc` wakes the wait with a stop signal sent to this thread alone, so an idle
  // service does not wake to look at its context (ten looks a second were 0.02 % of a core,
  // a fifth of the idle CPU figure's budget); the flag keeps that signal from being aimed at
  // a thread that no longer waits.
  struct Waiter {
    std::mutex m;
    bool waiting = true;
    pthread_t thread = pthread_self();
  };
  auto waiter = std::make_shared<Waiter>();
  OnDoneGuard wake(svc, [waiter] {
    std::lock_guard lock(waiter->m);
    if (waiter->waiting) pthread_kill(waiter->thread, SIGTERM);
  });
  const sigset_t set = stopSet();
  int sig = 0;
  if (!svc.done()) {
    while (::sigwait(&set, &sig) != 0) {
    }
  }
  {
    std::lock_guard lock(waiter->m);
    waiter->waiting = false;
  }
  return !svc.done();
}

void StopSignals::stopped() {}

}  // namespace grimtally
