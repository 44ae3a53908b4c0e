#include "platform/console.h"

namespace grimtally {

CommandLine commandLine(int argc, char** argv) {
  CommandLine c;
  if (argc > 0 && argv[0]) c.program = argv[0];
  for (int i = 1; i < argc; ++i) c.args.emplace_back(argv[i]);
  return c;
}

void attachToParentConsole() {}

}  // namespace grimtally
