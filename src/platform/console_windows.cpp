#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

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

namespace {

bool usable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void attachToParentConsole() {
  const bool out = usable(STD_OUTPUT_HANDLE), err = usable(STD_ERROR_HANDLE);
  // Attached even when both streams are redirected: the console's Ctrl-C and close then
  // reach the service's handler.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

bool stdoutIsTerminal() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR;
}

}  // namespace grimtally
