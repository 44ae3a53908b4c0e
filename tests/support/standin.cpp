#include "support/standin.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace grimtally::testing {

namespace {

// Reads one line from `fd` within the time left until `until`; false on EOF or time-out.
bool readLine(int fd, std::string& line, std::chrono::steady_clock::time_point until) {
  line.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // poll waits without end on a negative timeout, so a passed deadline has to end the loop here.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c = 0;
    // One byte per read takes nothing beyond the newline, so a second call still finds the control
    // line whole.
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

int portAfter(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return 0;
  return std::atoi(line.c_str() + prefix.size());
}

// The test programs live under the build folder and the stand-in in its bin/; the
// variable GRIMTALLY_STANDIN_BIN points elsewhere when set.
std::string findStandin() {
  if (const char* env = std::getenv("GRIMTALLY_STANDIN_BIN"); env && *env) return env;
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  // A test in /b/tests tries /b/tests/bin first, then /b/bin. An unreadable link leaves `dir`
  // empty, which skips the loop and returns "".
  for (int up = 0; up < 5 && !dir.empty(); ++up, dir = dir.parent_path()) {
    auto cand = dir / "bin" / "grimtally-standin";
    if (std::filesystem::exists(cand, ec)) return cand.string();
    if (dir == dir.parent_path()) break;
  }
  return {};
}

}  // namespace

Standin::Standin(const StandinOptions& opts) {
  std::string bin = findStandin();
  if (bin.empty()) {
    ADD_FAILURE() << "grimtally-standin was not found next to the test program (build it first)";
    return;
  }
  std::vector<std::string> args{bin};
  auto flag = [&](const char* name, const std::string& v) {
    if (v.empty()) return;
    args.emplace_back(name);
    args.push_back(v);
  };
  flag("--api-key", opts.apiKey);
  flag("--tls-cert", opts.tlsCert);
  flag("--tls-key", opts.tlsKey);
  flag("--script", opts.script);
  flag("--always", opts.always);
  flag("--capture", opts.capture);
  flag("--seed", opts.seed);
  tls_ = !opts.tlsCert.empty();

  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, which must not change until posix_spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << bin;
    return;
  }
  pid_ = pid;

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string line;
  if (readLine(out[0], line, until)) port_ = portAfter(line, "listening on 127.0.0.1:");
  controlPort_ = port_;
  if (tls_ && port_ > 0 && readLine(out[0], line, until))
    controlPort_ = portAfter(line, "control on 127.0.0.1:");
  ::close(out[0]);
  if (port_ <= 0 || controlPort_ <= 0) {
    ADD_FAILURE() << "stand-in did not report its port (last line: " << line << ")";
    stop();
    port_ = 0;
  }
}

Standin::~Standin() { stop(); }

void Standin::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  // waitpid gives 0 while the child still runs; once it has ended, the same call reaps it.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Makes a second stop(), such as the destructor's, a no-op instead of a signal to an id that may
  // have been reused.
  pid_ = -1;
}

std::string Standin::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace grimtally::testing
