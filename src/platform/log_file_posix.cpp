#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/strings.h"
#include "platform/log_file.h"

namespace grimtally {

void RotatingLogFile::append(std::int64_t unixSeconds, std::string_view level,
                             std::string_view message) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return;
  write(formatLogLine(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, level, message));
}

void RotatingLogFile::write(std::string_view line) {
  std::lock_guard lock(mu_);
  struct stat st {};
  // Another process (a --once pass beside the service) may append too; whoever finds the
  // file full moves it aside, and rename replaces the older copy in one step.
  if (::stat(path_.c_str(), &st) == 0 &&
      st.st_size + static_cast<std::int64_t>(line.size()) > maxBytes_) {
    (void)::rename(path_.c_str(), cat(path_, ".1").c_str());
  }
  // O_NONBLOCK: a FIFO put where the log belongs would otherwise hold the program at this
  // open until something reads it. A regular file ignores the flag.
  const int fd = ::open(path_.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace grimtally
