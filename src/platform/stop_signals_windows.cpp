#include <windows.h>

#include <thread>

#include "platform/hidden_window_windows.h"
#include "platform/stop_signals.h"

namespace grimtally {

namespace {

// Windows ends the process this long after a close or end-of-session notification at the
// latest; the orderly stop (3 seconds for the server at most) fits inside.
constexpr DWORD kStopWaitMs = 4500;
// The installer and the uninstaller find the running program by this class
// (packaging/windows/installer.nsi).
constexpr wchar_t kWindowClass[] = L"GrimtallyAutoSyncSession";

HANDLE stopEvent = nullptr;     // set by the first notification
HANDLE stoppedEvent = nullptr;  // set when the service has stopped in order
std::thread windowThread;
DWORD windowThreadId = 0;

void askToStopAndWait() {
  SetEvent(stopEvent);
  WaitForSingleObject(stoppedEvent, kStopWaitMs);
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      askToStopAndWait();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK onWindowMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;  // nothing to ask the user: the state on disk is always whole
    case WM_ENDSESSION:
      if (wp) askToStopAndWait();
      return 0;
    case WM_CLOSE:
      // The installer and the uninstaller ask this way before they replace or remove the
      // program; they wait for the process to end, so the window stays until the stop.
      SetEvent(stopEvent);
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

// A top-level window that is never shown: message-only windows get no session broadcasts.
void runSessionWindow(HANDLE ready) {
  HWND w = makeHiddenWindow(kWindowClass, onWindowMessage);
  SetEvent(ready);
  runMessageLoop();
  if (w) DestroyWindow(w);
}

}  // namespace

StopSignals::StopSignals() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stoppedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  windowThread = std::thread([ready] {
    windowThreadId = GetCurrentThreadId();
    runSessionWindow(ready);
  });
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  PostThreadMessageW(windowThreadId, WM_QUIT, 0, 0);
  if (windowThread.joinable()) windowThread.join();
}

bool StopSignals::wait(const Context& svc) {
  // The end of `svc` sets an event of its own, so an idle service sleeps in one wait: looking
  // every 100 ms was half of its idle wake-ups under Wine (bench/windows_idle_wakeups.py).
  HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool stop = false;
  {
    OnDoneGuard wake(svc, [ended] { SetEvent(ended); });
    const HANDLE both[] = {stopEvent, ended};
    if (!svc.done()) stop = WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
  }
  CloseHandle(ended);
  return stop && !svc.done();
}

void StopSignals::stopped() { SetEvent(stoppedEvent); }

}  // namespace grimtally
