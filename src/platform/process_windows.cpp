// Child processes on Windows: CreateProcessW with a hidden window and no console.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/wide.h"

namespace grimtally {

namespace {

Error lastError(std::string_view what) { return Error(cat(what, ": ", lastWindowsErrorText())); }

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

bool hasSeparator(std::string_view p) { return p.find_first_of("\\/:") != std::string_view::npos; }

// The program a bare name means: the system folder's first, then the folders of PATH. Never the
// folder of this executable or the current one, where Windows itself would look first and where
// anyone who can write a file there could put a program of that name.
std::wstring programPath(const std::string& name) {
  if (hasSeparator(name)) return widen(name);
  std::wstring file = widen(name);
  if (name.find('.') == std::string::npos) file += L".exe";
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::wstring candidate = std::wstring(sys, n) + L"\\" + file;
    if (GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
  }
  return widen(findOnPath(narrow(file)));
}

// Starts the child hidden and without a console. It inherits exactly its three standard
// handles: a listening socket or a file of ours left open in a long-lived child would keep the
// port taken or the file locked after the service ends.
Result<PROCESS_INFORMATION> spawnHidden(const std::vector<std::string>& argv, HANDLE out,
                                        HANDLE err) {
  if (argv.empty()) return fail("exec: no command");
  const std::wstring program = programPath(argv[0]);
  if (program.empty()) {
    return fail(Error(cat("exec: ", quote(argv[0]), ": executable file not found")));
  }
  Handle nul{openNul()};
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = out ? out : nul.h;
  si.StartupInfo.hStdError = err ? err : nul.h;

  HANDLE inherit[3];
  std::size_t count = 0;
  for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError}) {
    if (std::find(inherit, inherit + count, h) == inherit + count) inherit[count++] = h;
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return fail(lastError("exec: attribute list"));
  }
  struct Release {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~Release() { DeleteProcThreadAttributeList(l); }
  } release{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(lastError("exec: attribute list"));
  }
  si.lpAttributeList = list;

  std::vector<std::string> args = argv;
  args[0] = narrow(program);
  std::wstring line = widen(windowsCommandLine(args));
  PROCESS_INFORMATION pi{};
  constexpr DWORD kCreateNoWindow = 0x08000000;
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      kCreateNoWindow | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(lastError(cat("exec: ", quote(argv[0]))));
  }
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

std::size_t raiseOpenFileLimit(std::size_t) { return 0; }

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
  // The folders of PATH only: given no path, SearchPathW would look beside this executable
  // and in the current folder first.
  const std::wstring path = widen(getEnv("PATH"));
  if (path.empty()) return "";
  std::wstring found(32768, L'\0');
  const DWORD n = SearchPathW(path.c_str(), widen(name).c_str(), L".exe",
                              static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (n == 0 || n >= found.size()) return "";
  found.resize(n);
  if (GetFileAttributesW(found.c_str()) & FILE_ATTRIBUTE_DIRECTORY) return "";
  return narrow(found);
}

}  // namespace grimtally
