#pragma once
// The notifications that ask the service to stop, from wherever the platform sends them:
// SIGINT and SIGTERM on POSIX systems; on Windows the console's interrupt and close and the
// session's log-off and shut-down, which a windowless program receives through a hidden
// window.
#include "base/context.h"

namespace grimtally {

class StopSignals {
 public:
  // On POSIX systems this blocks the signals in the calling thread, which every thread
  // started later inherits: construct it before any thread starts.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits for the first notification (true) or the end of `svc` (false). Later
  // notifications are ignored.
  bool wait(const Context& svc);
  // The service has stopped in order. Windows ends a process as soon as its console-close
  // or end-of-session handler returns, so those handlers wait for this (a few seconds at
  // most).
  void stopped();
};

}  // namespace grimtally
