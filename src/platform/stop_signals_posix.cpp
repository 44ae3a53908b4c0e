#include <pthread.h>
#include <signal.h>

#include <ctime>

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
  const sigset_t set = stopSet();
  const timespec tick{0, 100'000'000};
  while (!svc.done()) {
    if (::sigtimedwait(&set, nullptr, &tick) > 0) return true;
  }
  return false;
}

void StopSignals::stopped() {}

}  // namespace grimtally
