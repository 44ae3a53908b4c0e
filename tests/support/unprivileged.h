#pragma once
// Runs a piece of a test where file permissions hold. Root reads every file whatever its
// mode, so as root the piece runs in a forked child that has become the user nobody; its
// text answer comes back through a pipe.
#include <functional>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace grimtally::testing {

// The user the piece runs as when the test runs as root.
inline constexpr unsigned kNobody = 65534;

// `fn`'s answer, computed where a mode of 000 keeps this process out; nullopt where that
// cannot be had (Windows, or a child that failed to drop root).
inline std::optional<std::string> asUnprivileged(const std::function<std::string()>& fn) {
#ifdef _WIN32
  (void)fn;
  return std::nullopt;
#else
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
#endif
}

}  // namespace grimtally::testing
