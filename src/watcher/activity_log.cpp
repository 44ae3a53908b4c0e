/*
 * Keeps added lines in a capped list and, once a file is set, in an uncapped one until taken.
 */
#include "watcher/activity_log.h"

#include "base/text.h"

namespace grimtally {

void ActivityLog::add(std::int64_t atUnix, std::string_view level, std::string_view message) {
  entries_.push_back(
      ActivityEntry{atUnix, std::string(level), shortenText(message, kLogMessageBytes)});
  if (file_) unwritten_.push_back(entries_.back());
  if (entries_.size() > kMaxEntries) {
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kMaxEntries));
  }
}

ActivityLog::Unwritten ActivityLog::takeUnwritten() {
  Unwritten out;
  out.file = file_;
  // Swapping with a new, empty list also clears unwritten_, so no line is handed out twice.
  out.lines.swap(unwritten_);
  return out;
}

}  // namespace grimtally
