// Holds a file open without sharing it, as a game may while it saves, until a line arrives on
// standard input; says "held" once it holds it.
//   hold_file.exe PATH
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) {
    std::fputs("usage: hold_file.exe PATH\n", stderr);
    return 2;
  }
  HANDLE f = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open failed: error %lu\n", GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char line[16];
  (void)std::fgets(line, sizeof line, stdin);
  CloseHandle(f);
  return 0;
}
