#pragma once
// The activity log: the newest lines of what the watcher did, for the status, and the lines
// still to append to the log file. A plain value that writes no file; the watcher's lock
// guards it and the watcher appends the lines it hands out after letting go (see watcher.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_file.h"
#include "watcher/status.h"

namespace grimtally {

class ActivityLog {
 public:
  static constexpr std::size_t kMaxEntries = 100;

  // Adds a line, its message cut to kLogMessageBytes; past kMaxEntries the oldest goes.
  void add(std::int64_t atUnix, std::string_view level, std::string_view message);
  // Oldest first.
  const std::vector<ActivityEntry>& entries() const { return entries_; }

  // Lines added from now on are also kept for this file.
  void writeTo(std::shared_ptr<RotatingLogFile> file) { file_ = std::move(file); }
  // The file's path; "" when there is none.
  std::string filePath() const { return file_ ? file_->path() : std::string(); }

  // The lines kept for the file since the last call, in the order they were added.
  struct Unwritten {
    std::shared_ptr<RotatingLogFile> file;
    std::vector<ActivityEntry> lines;
  };
  Unwritten takeUnwritten();
  bool hasUnwritten() const { return !unwritten_.empty(); }

 private:
  std::vector<ActivityEntry> entries_;
  std::shared_ptr<RotatingLogFile> file_;
  std::vector<ActivityEntry> unwritten_;
};

}  // namespace grimtally
