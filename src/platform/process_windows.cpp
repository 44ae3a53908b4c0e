// Child processes on Windows: CreateProcessW with a hidden window and no console.
#include <windows.h>

#include "base/strings.h"
#include "platform/process.h"

namespace grimtally {

namespace {

// The first call measures and the second fills. The explicit length keeps a terminator out of the
// count, and empty input returns early because the API rejects a length of zero.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

Error lastError(std::string_view what) {
  // Read before anything else here, since later system calls may overwrite the code.
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the argument is really the address of a pointer, hence the cast; the
  // system's buffer is released with LocalFree.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : cat("error ", code);
  if (buf) LocalFree(buf);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return Error(cat(what, ": ", text));
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    // Both empty values count, because CreateFileW reports failure with INVALID_HANDLE_VALUE and
    // not with null.
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

HANDLE openNul() {
  // TRUE makes the handle inheritable, without which the child could not use it as a standard
  // stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

// Starts the child hidden and without a console; `out` receives its standard output.
Result<PROCESS_INFORMATION> spawnHidden(const std::vector<std::string>& argv, HANDLE out,
                                        HANDLE err) {
  if (argv.empty()) return fail("exec: no command");
  Handle nul{openNul()};
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without USESTDHANDLES the three handles set below would be ignored.
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.h;
  si.hStdOutput = out ? out : nul.h;
  si.hStdError = err ? err : nul.h;
  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // modified.
  std::wstring line = widen(windowsCommandLine(argv));
  PROCESS_INFORMATION pi{};
  constexpr DWORD kCreateNoWindow = 0x08000000;
  // With no application name given, Windows takes the program from the first argument on the line
  // and searches for it. TRUE lets the child inherit the standard handles.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      kCreateNoWindow | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    return fail(lastError(cat("exec: ", quote(argv[0]))));
  }
  // The caller now owns both the process and the thread handle and must close them.
  return pi;
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, bool mergeStderr) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0)) return fail(lastError("create pipe"));
  // The pipe was created with both ends inheritable; the child should get only the writing one.
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  auto pi = spawnHidden(argv, writeEnd.h, mergeStderr ? writeEnd.h : nullptr);
  if (!pi) return fail(pi.error());
  // ReadFile reports the end only when the last writing handle is closed, this one included.
  // Clearing the field keeps the destructor from closing it again.
  CloseHandle(writeEnd.h);
  writeEnd.h = nullptr;
  Handle process{pi->hProcess}, thread{pi->hThread};

  ProcessResult r;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
  // The exit code is final only once the process has ended, so the wait comes first.
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  // Large codes turn negative: 0xC0000005 becomes -1073741819.
  r.exitCode = static_cast<int>(code);
  return r;
}

Status startDetached(const std::vector<std::string>& argv) {
  auto pi = spawnHidden(argv, nullptr, nullptr);
  if (!pi) return fail(pi.error());
  // Closing the handles does not end the child; it only gives up this process's hold on it.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

Result<std::string> executablePath() {
  std::wstring buf(260, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(lastError("GetModuleFileName"));
    // A truncated path returns the full buffer size, so only a smaller count is complete;
    // otherwise 260 characters grow to 520 and so on.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string findOnPath(std::string_view name) {
  std::wstring wname = widen(name);
  wchar_t buf[MAX_PATH];
  // The extension is added only when the name has none: "git" looks for "git.exe".
  DWORD n = SearchPathW(nullptr, wname.c_str(), L".exe", MAX_PATH, buf, nullptr);
  // When the buffer is too small the return value is the size needed, so such a path counts as not
  // found.
  if (n == 0 || n >= MAX_PATH) return "";
  return narrow(std::wstring_view(buf, n));
}

}  // namespace grimtally
