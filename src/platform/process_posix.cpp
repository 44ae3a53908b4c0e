// Child processes on POSIX systems: posix_spawn with the stop signals set back to default.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "platform/process.h"

extern char** environ;

namespace grimtally {
namespace {

// The error number is a parameter because posix_spawnp returns its code rather than setting errno.
Error errnoError(std::string_view what, int err) {
  return Error(cat(what, ": ", std::strerror(err)));
}

// Owns one descriptor. Resetting to -1 lets runProcess close the write end early without the
// destructor closing that number a second time.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// `outFd` becomes the child's standard output (or /dev/null when -1). Descriptors above
// 2 are closed in the child: it must not keep our listening socket alive after we exit.
Result<pid_t> spawn(const std::vector<std::string>& argv, int outFd, bool mergeStderr) {
  if (argv.empty()) return fail("exec: no command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    // File actions run in the order they are added. The duplicate on 1 loses the pipe's
    // close-on-exec flag, so it survives into the new program.
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (outFd >= 0 && mergeStderr) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Must come last: outFd is usually above 2 and has to stay open until it has been duplicated.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The service blocks its stop signals for sigwait; children start with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // An ignored signal stays ignored across exec, so the defaults are set by name.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above are not applied.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errnoError(cat("exec: ", quote(argv[0])), rc));
  return pid;
}

// Gives the exit status, or 128 plus the signal: exit 3 gives 3, a kill by signal 9 gives 137. It
// gives -1 when waiting itself fails.
int waitExit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, bool mergeStderr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  Fd readEnd{p[0]}, writeEnd{p[1]};
  auto pid = spawn(argv, writeEnd.fd, mergeStderr);
  if (!pid) return fail(pid.error());
  // While this process holds a write end, the read loop below would never see the end of the
  // output.
  writeEnd.reset();

  ProcessResult r;
  char buf[4096];
  // Drains the pipe before waiting, since a child blocked on a full pipe would never exit. The end
  // comes only once every holder of the write end has closed it, including the child's own
  // children.
  for (;;) {
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  r.exitCode = waitExit(*pid);
  return r;
}

Status startDetached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1, false);
  if (!pid) return fail(pid.error());
  // Reap it whenever it ends, so no zombie is left behind.
  std::thread([p = *pid] { waitExit(p); }).detach();
  return {};
}

std::size_t raiseOpenFileLimit(std::size_t atMost) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // With a soft limit of 1024, a hard limit of 4096 and atMost 65536, this is 4096. A soft limit
  // already higher is left alone.
  const rlim_t want = lim.rlim_max == RLIM_INFINITY
                          ? static_cast<rlim_t>(atMost)
                          : std::min(lim.rlim_max, static_cast<rlim_t>(atMost));
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    // On failure lim keeps the old values, so the result is still the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return atMost;
  return static_cast<std::size_t>(lim.rlim_cur);
}

Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(errnoError("readlink /proc/self/exe", errno));
    // readlink cuts a long path silently and adds no terminator, so a full buffer may mean a cut
    // path: it doubles, 256 to 512, and tries again.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string findOnPath(std::string_view name) {
  if (name.empty()) return "";
  auto executable = [](const std::string& p) {
    struct stat st {};
    // Directories can pass the X_OK check too, hence the test for a regular file.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is checked as given, without PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable(p) ? p : "";
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    // An empty entry conventionally means the current folder; here "/a::/b" tries only /a and /b.
    if (dir.empty()) continue;
    std::string p = cat(dir, "/", name);
    if (executable(p)) return p;
  }
  return "";
}

}  // namespace grimtally
