/*
 * Converts text between UTF-8 and the wide strings Windows calls take, and turns Windows error
 * codes into short messages. Both conversions call the API twice, first to measure and then to
 * fill a string of that size. An error's text is looked up in the system's messages, then in
 * WinHTTP's module, then in a built-in table, and the bare number is the last resort.
 */
#include "platform/wide.h"

#include <windows.h>

#include "base/strings.h"
#include "platform/paths.h"

namespace grimtally {

std::wstring widen(std::string_view s) {
  // The conversion call treats a length of 0 as an error, so empty text never reaches it.
  if (s.empty()) return {};
  // The length is passed explicitly, so the view needs no terminator and n counts none: "é" is two
  // bytes and gives n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring widenPath(std::string_view utf8) { return widen(winpath::extendedLength(utf8)); }

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

namespace {

// WinHTTP's messages where its module has none to give (Wine's has no message table).
std::string_view winhttpText(unsigned long code) {
  switch (code) {
    case 12002:
      return "the operation timed out";
    case 12007:
      return "the server name could not be resolved";
    case 12017:
      return "the operation was cancelled";
    case 12029:
      return "a connection with the server could not be established";
    case 12030:
      return "the connection with the server was ended abnormally";
    case 12037:
      return "the server certificate has expired or is not yet valid";
    case 12038:
      return "the server certificate does not name the server";
    case 12044:
      return "the server asked for a client certificate";
    case 12045:
      return "the server certificate comes from an unknown certificate authority";
    case 12152:
      return "the server returned an invalid or unrecognized response";
    case 12157:
      return "the secure channel could not be set up (the server certificate may not be trusted)";
    case 12175:
      return "a security error occurred (the server certificate is not trusted)";
    default:
      // An empty view makes windowsErrorText fall back on the number.
      return {};
  }
}

}  // namespace

std::string windowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the call allocates the text itself and stores its address in buf, hence
  // the cast below. IGNORE_INSERTS leaves placeholders such as %1 alone, since no arguments are
  // passed for them.
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // WinHTTP's codes live in its own module's message table.
  if (n == 0 && code >= 12000 && code < 13000) {
    // This finds the module only if the process has already loaded it, and takes no reference that
    // would have to be released.
    if (HMODULE m = GetModuleHandleW(L"winhttp.dll")) {
      n = FormatMessageW(flags | FORMAT_MESSAGE_FROM_HMODULE, m, code, 0,
                         reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    }
  }
  std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string(winhttpText(code));
  if (text.empty()) text = cat("error ", code);
  // Freed only now, because narrow has to copy the text out first.
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied", which fits inside a longer sentence.
    text.pop_back();
  }
  return text;
}

// Call this straight after the failure, since another Windows call on the thread may replace the
// code.
std::string lastWindowsErrorText() { return windowsErrorText(GetLastError()); }

}  // namespace grimtally
