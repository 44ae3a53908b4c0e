#pragma once
// The activity log's copy on disk: one line per entry, appended, and rotated when the file
// would pass its size limit, so at most the current file and one older one (<path>.1) exist.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace grimtally {

class RotatingLogFile {
 public:
  RotatingLogFile(std::string path, std::int64_t maxBytes);

  // "YYYY-MM-DD HH:MM:SS level message" in local time, line breaks in the message turned to
  // spaces. A failure to write is swallowed: the log must never stop the program.
  void append(std::int64_t unixSeconds, std::string_view level, std::string_view message);
  const std::string& path() const { return path_; }

 private:
  void write(std::string_view line);  // the platform's part: append, rotating first if needed

  std::string path_;
  std::int64_t maxBytes_;
  std::mutex mu_;
};

// One log line as append writes it, with the local time already broken down.
std::string formatLogLine(int year, int month, int day, int hour, int minute, int second,
                          std::string_view level, std::string_view message);

}  // namespace grimtally
