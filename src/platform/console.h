#pragma once
// The command line and the standard streams as the program's own start finds them.
#include <string>
#include <string_view>
#include <vector>

namespace grimtally {

struct CommandLine {
  std::string program;  // as it was started
  std::vector<std::string> args;
};

// UTF-8 throughout. On Windows the arguments come from the wide command line: the narrow
// argv would be in the ANSI code page, which cannot hold every folder name.
CommandLine commandLine(int argc, char** argv);

// Whether this is the program's command-line form: on Windows the console-subsystem twin
// beside the GUI program, which a console waits for; on other systems the program itself.
bool isConsoleProgram();

// What the start does before anything else on Windows: no system dialog for a drive without
// its disk ("There is no disk in the drive") when discovery looks at D: to G:, and, for the GUI
// program started from a console, that console for its output unless the streams are
// redirected already. Nothing to do elsewhere.
void prepareProcess();

// The GUI program lets go of the console it was started from, so that a Ctrl-C in that
// console or its closing no longer stops the service it runs. Nothing to do for the twin,
// which a console waits for, or elsewhere.
void detachFromConsole();

// Whether standard output goes to a terminal a person watches (not a file, a pipe or nothing).
bool stdoutIsTerminal();

// The text (UTF-8) on standard output or standard error, written at once: as UTF-16 where the
// stream is a Windows console, whose code page would garble letters beyond ASCII; as its bytes
// everywhere else.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// A start-up error that its standard error would carry to nobody (the GUI program started from
// the Start menu or at login, with no console and no redirection): shown in a message box on
// Windows. Nothing to do where standard error is seen.
void showErrorWhereUnseen(std::string_view text);

}  // namespace grimtally
