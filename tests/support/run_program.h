#pragma once
// Runs the built program as a child with its own data directory and captures both streams.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_tree.h"

namespace grimtally::testing {

struct ProgramResult {
  // Stays -1 when there is no exit status to report: the program did not start, a signal ended it
  // on POSIX, or the time limit ended it on Windows.
  int exitStatus = -1;
  std::string out, err;
};

// Environment changes for the child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

#ifdef _WIN32
// `scratch` is a folder for the captured streams; a run that outlives `limit` is killed.
// The child inherits this process's environment with the changes made for the moment.
inline ProgramResult runProgramWithDataDir(const std::vector<std::string>& args,
                                           const std::string& dataDir, const std::string& scratch,
                                           std::chrono::seconds limit = std::chrono::seconds(60),
                                           const EnvChanges& env = {}) {
  // UTF-16 never needs more units than UTF-8 needs bytes (a three-byte character becomes one
  // unit), so a buffer of s.size() is enough and is then cut to the real length.
  auto wide = [](const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
    return w;
  };
  // Quotes an argument so that the C runtime of the child splits the line back into the same
  // arguments. There, backslashes are special only before a quote.
  auto quoteArg = [](const std::string& a) {
    // An empty argument has to be quoted, or it would vanish from the command line.
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes before a quote are doubled and one more escapes the quote, so one backslash
      // and a quote become three and a quote. Before other characters they stay as they are.
      out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      out.push_back(c);
    }
    // Trailing backslashes are doubled so that they do not escape the closing quote.
    out.append(slashes * 2, '\\');
    return out + "\"";
  };
  ProgramResult r;
  // TRUE makes the two file handles inheritable, which the child needs in order to write to them.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const std::string outPath = scratch + "\\stdout", errPath = scratch + "\\stderr";
  HANDLE out = CreateFileW(wide(outPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(wide(errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                           CREATE_ALWAYS, 0, nullptr);
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  auto set = [&](const std::string& name, const std::optional<std::string>& value) {
    const std::wstring n = wide(name);
    wchar_t buf[32767];
    const DWORD len = GetEnvironmentVariableW(n.c_str(), buf, 32767);
    // The old value is noted before the change, and nullopt means that the variable has to be
    // removed again.
    saved.emplace_back(n, len ? std::optional<std::wstring>(std::wstring(buf, len)) : std::nullopt);
    SetEnvironmentVariableW(n.c_str(), value ? wide(*value).c_str() : nullptr);
  };
  set("GRIMTALLY_DATA_DIR", dataDir);
  for (const auto& [name, value] : env) set(name, value);
  std::string line = quoteArg(GRIMTALLY_BIN);
  for (const auto& a : args) line += " " + quoteArg(a);
  // CreateProcessW may write into its command line, so it gets a string of its own.
  std::wstring wline = wide(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi);
  // Undone in reverse: if env also names GRIMTALLY_DATA_DIR, the value from before the first
  // change is put back last and wins.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it)
    SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << GRIMTALLY_BIN;
    return r;
  }
  const DWORD waited = WaitForSingleObject(
      pi.hProcess, static_cast<DWORD>(std::chrono::milliseconds(limit).count()));
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    // TerminateProcess does not wait for the end, and the output files should be read only after
    // it.
    WaitForSingleObject(pi.hProcess, INFINITE);
    ADD_FAILURE() << "program did not end";
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // A killed program carries the code 1 given to it above, which must not pass for its own exit
  // status.
  if (waited == WAIT_OBJECT_0) r.exitStatus = static_cast<int>(code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}
#else

// Starts the program without waiting for it; its streams go to scratch/stdout and
// scratch/stderr. The process id, or -1 when it could not be started. `unprivileged` runs it as
// the user nobody when the test runs as root, so file modes keep it out as they keep out a
// player (exit status 122 when that cannot be had).
inline pid_t startProgramWithDataDir(const std::vector<std::string>& args,
                                     const std::string& dataDir, const std::string& scratch,
                                     const EnvChanges& env = {}, bool unprivileged = false) {
  const std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(120);
    ::dup2(out, 1);
    ::dup2(err, 2);
    constexpr unsigned kNobody = 65534;
    if (unprivileged && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(122);
    ::setenv("GRIMTALLY_DATA_DIR", dataDir.c_str(), 1);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(GRIMTALLY_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(GRIMTALLY_BIN, argv.data());
    ::_exit(121);
  }
  return pid;
}

// `scratch` is a folder for the captured streams; a run that outlives `limit` is killed.
inline ProgramResult runProgramWithDataDir(const std::vector<std::string>& args,
                                           const std::string& dataDir, const std::string& scratch,
                                           std::chrono::seconds limit = std::chrono::seconds(60),
                                           const EnvChanges& env = {}, bool unprivileged = false) {
  const pid_t pid = startProgramWithDataDir(args, dataDir, scratch, env, unprivileged);
  ProgramResult r;
  if (pid < 0) return r;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "program did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  r.out = slurp(scratch + "/stdout");
  r.err = slurp(scratch + "/stderr");
  return r;
}

#endif

}  // namespace grimtally::testing
