#pragma once
// The never-shown windows that Windows adapters keep on threads of their own.
#include <windows.h>

namespace grimtally {

// A top-level window of the class `className` (registered here with `proc`) that is never
// shown: unlike a message-only window it hears broadcasts such as the end of the session or
// TaskbarCreated. `param` reaches WM_NCCREATE as lpCreateParams. Null when it cannot be made.
inline HWND makeHiddenWindow(const wchar_t* className, WNDPROC proc, void* param = nullptr) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  RegisterClassW(&wc);
  return CreateWindowExW(0, className, L"Grimtally AutoSync", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                         nullptr, wc.hInstance, param);
}

// Hands the calling thread's messages to their windows until WM_QUIT.
inline void runMessageLoop() {
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

}  // namespace grimtally
