#pragma once
// The command line and the standard streams as the program's own start finds them.
#include <string>
#include <vector>

namespace grimtally {

struct CommandLine {
  std::string program;  // as it was started
  std::vector<std::string> args;
};

// UTF-8 throughout. On Windows the arguments come from the wide command line: the narrow
// argv would be in the ANSI code page, which cannot hold every folder name.
CommandLine commandLine(int argc, char** argv);

// A GUI-subsystem program has no console of its own: started from one, its output goes to
// that console, unless the streams are redirected already. Nothing to do elsewhere.
void attachToParentConsole();

// Whether standard output goes to a terminal a person watches (not a file, a pipe or nothing).
bool stdoutIsTerminal();

}  // namespace grimtally
