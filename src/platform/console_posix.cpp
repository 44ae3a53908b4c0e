/*
 * Arguments and output pass through as unconverted bytes; both writers share one flushing helper,
 * and the process set-up hooks are empty.
 */
#include <unistd.h>

#include <cstdio>

#include "platform/console.h"

namespace grimtally {

CommandLine commandLine(int argc, char** argv) {
  CommandLine c;
  // An argc of 0 or a null argv[0] leaves program empty.
  if (argc > 0 && argv[0]) c.program = argv[0];
  for (int i = 1; i < argc; ++i) c.args.emplace_back(argv[i]);
  return c;
}

bool isConsoleProgram() { return true; }

void prepareProcess() {}

void detachFromConsole() {}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {
// Short writes and failed flushes are dropped, so callers get no sign of them.
void writeTo(std::FILE* f, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), f);
  (void)std::fflush(f);
}
}  // namespace

void writeOut(std::string_view text) { writeTo(stdout, text); }
void writeErr(std::string_view text) { writeTo(stderr, text); }

void showErrorWhereUnseen(std::string_view) {}

}  // namespace grimtally
