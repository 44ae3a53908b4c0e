#include "platform/wide.h"

#include <windows.h>

#include "base/strings.h"

namespace grimtally {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // WinHTTP's codes live in its own module's message table.
  if (n == 0 && code >= 12000 && code < 13000) {
    if (HMODULE m = GetModuleHandleW(L"winhttp.dll")) {
      n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, m, code, 0,
                         reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    }
  }
  std::string text = n ? narrow(std::wstring_view(buf, n)) : cat("error ", code);
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string lastWindowsErrorText() { return windowsErrorText(GetLastError()); }

}  // namespace grimtally
