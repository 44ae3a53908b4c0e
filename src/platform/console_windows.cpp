#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/wide.h"

namespace grimtally {

CommandLine commandLine(int, char**) {
  CommandLine c;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return c;
  if (n > 0) c.program = narrow(w[0]);
  for (int i = 1; i < n; ++i) c.args.push_back(narrow(w[i]));
  LocalFree(w);
  return c;
}

bool isConsoleProgram() {
  // The subsystem the image was linked for: one set of sources makes both programs.
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

namespace {

// Whether a standard stream's handle leads somewhere: a console, a file, a pipe or NUL.
bool leadsSomewhere(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

bool usable(DWORD which) { return leadsSomewhere(GetStdHandle(which)); }

// The stream's own handle, as the C runtime holds it (a console the GUI program reopened
// included).
HANDLE handleOf(std::FILE* f) {
  const int fd = _fileno(f);
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void writeTo(std::FILE* f, std::string_view text) {
  HANDLE h = handleOf(f);
  if (!isConsole(h)) {
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
    return;
  }
  (void)std::fflush(f);
  const std::wstring w = widen(text);
  for (std::size_t at = 0; at < w.size();) {
    DWORD wrote = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(w.size() - at, 8192));
    if (!WriteConsoleW(h, w.data() + at, n, &wrote, nullptr) || wrote == 0) return;
    at += wrote;
  }
}

}  // namespace

void prepareProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  if (isConsoleProgram()) return;
  const bool out = usable(STD_OUTPUT_HANDLE), err = usable(STD_ERROR_HANDLE);
  // Attached even when both streams are redirected: the console's Ctrl-C then reaches a
  // single pass, and the service until it has printed its address.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

void detachFromConsole() {
  if (isConsoleProgram()) return;
  (void)std::fflush(nullptr);
  FreeConsole();
}

bool stdoutIsTerminal() { return isConsole(handleOf(stdout)); }

void writeOut(std::string_view text) { writeTo(stdout, text); }
void writeErr(std::string_view text) { writeTo(stderr, text); }

void showErrorWhereUnseen(std::string_view text) {
  if (isConsoleProgram()) return;
  // Redirected to a file, a pipe or NUL: whoever started it chose where the text goes.
  if (leadsSomewhere(handleOf(stderr))) return;
  MessageBoxW(nullptr, widen(text).c_str(), L"Grimtally AutoSync",
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace grimtally
