#pragma once
// Child processes, always started from an argument vector and never through a shell,
// so no argument can change what runs. On Windows the children get no window.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grimtally {

struct ProcessResult {
  int exitCode = 0;    // a child killed by a signal reads as 128 + the signal number
  std::string output;  // standard output, with standard error when merged
};

// Runs argv[0] with the rest as its arguments and waits for it. A bare name is looked up on
// PATH; on Windows in the system folder first, and never beside the executable or in the
// current folder. The child inherits its standard streams and nothing else. Standard input is
// empty; standard error joins the output when `mergeStderr` is set and is discarded otherwise. Only
// a child that could not be started is an error; any exit status is a result.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, bool mergeStderr = false);

// Starts the child and does not wait for it; only a failure to start is reported.
Status startDetached(const std::vector<std::string>& argv);

// "exit status N" for a non-zero exit, success otherwise.
Status exitStatus(const ProcessResult& r);

// Raises this process's soft limit on open descriptors toward its hard limit, to at most
// `atMost`, and gives the soft limit then in force; 0 where the system sets no such limit
// (Windows sockets and files are not counted against one).
std::size_t raiseOpenFileLimit(std::size_t atMost);

// The absolute path of the running executable.
Result<std::string> executablePath();

// The full path of an executable named `name` found on PATH (on Windows with ".exe" added to
// a name without an extension), or "" when there is none.
std::string findOnPath(std::string_view name);

// One argument quoted for a Windows command line, so the child's argument parser gives
// back exactly `arg`; and a whole command line of such arguments.
std::string quoteWindowsArg(std::string_view arg);
std::string windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace grimtally
