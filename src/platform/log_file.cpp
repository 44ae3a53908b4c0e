/*
 * Holds the part of the log that needs no system calls: the constructor only stores its settings,
 * and formatLogLine builds the finished line that append hands to write.
 */
#include "platform/log_file.h"

#include <cstdio>

#include "base/strings.h"

namespace grimtally {

RotatingLogFile::RotatingLogFile(std::string path, std::int64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {}

std::string formatLogLine(int year, int month, int day, int hour, int minute, int second,
                          std::string_view level, std::string_view message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                minute, second);
  std::string line = cat(stamp, " ", level, " ", message);
  // Scans the joined line, so a break in level becomes a space too.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  return line;
}

}  // namespace grimtally
