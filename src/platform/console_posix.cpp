/*
 * Copies argv unconverted, leaving the program name empty when argc is 0, and asks isatty about
 * standard output.
 */
#include "platform/console.h"

#include <unistd.h>

namespace grimtally {

CommandLine commandLine(int argc, char** argv) {
  CommandLine c;
  if (argc > 0 && argv[0]) c.program = argv[0];
  for (int i = 1; i < argc; ++i) c.args.emplace_back(argv[i]);
  return c;
}

void attachToParentConsole() {}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace grimtally
