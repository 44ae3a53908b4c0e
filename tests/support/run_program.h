#pragma once
// Runs the built program as a child with its own data directory and captures both streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace grimtally::testing {

struct ProgramResult {
  int exitStatus = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Environment changes for the child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts the program without waiting for it; its streams go to scratch/stdout and
// scratch/stderr. The process id, or -1 when it could not be started.
inline pid_t startProgramWithDataDir(const std::vector<std::string>& args,
                                     const std::string& dataDir, const std::string& scratch,
                                     const EnvChanges& env = {}) {
  const std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(120);
    ::dup2(out, 1);
    ::dup2(err, 2);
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
                                           const EnvChanges& env = {}) {
  const pid_t pid = startProgramWithDataDir(args, dataDir, scratch, env);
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

}  // namespace grimtally::testing
