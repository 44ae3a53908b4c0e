#include "watcher/committed_state.h"

#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "watcher/status.h"

namespace grimtally {

CommittedState::CommittedState(SyncState state)
    : current_(std::make_shared<const SyncState>(std::move(state))) {}

std::string CommittedState::storedHash(const std::string& path) const {
  auto it = current_->FileHashes.find(path);
  return it == current_->FileHashes.end() ? std::string() : it->second;
}

void CommittedState::commit(std::shared_ptr<const SyncState> next) {
  current_ = std::move(next);
  onDisk_ = false;
}

// A failed save loses nothing that was sent: memory keeps the state and the next upload saves
// it again. Until then a restart would send the same records once more, so the user is told.
std::optional<CommittedState::LogLine> CommittedState::noteSave(const Status& saved,
                                                                const std::string& stateFile) {
  std::string problem;
  if (!saved) {
    problem =
        cat("Could not save ", stateFile, ": ", shortenText(saved.error().text(), kShownErrorBytes),
            ". What was sent is kept in memory and saved with the next upload; a restart "
            "before then sends those records again.");
  }
  std::optional<LogLine> line;
  if (!problem.empty() && saveError_.empty()) line = LogLine{"warn", problem};
  if (problem.empty() && !saveError_.empty())
    line = LogLine{"info", cat("Saved ", stateFile, " again.")};
  saveError_ = std::move(problem);
  if (saved && restOnDisk_) rest();
  return line;
}

void CommittedState::restRecordMemoryOnDisk() {
  restOnDisk_ = true;
  rest();
}

void CommittedState::rest() {
  if (!hasRecordMemory(*current_)) return;
  current_ = std::make_shared<const SyncState>(withoutRecordMemory(*current_));
  onDisk_ = true;
}

// SyncState holds its maps by value, so a copy shares nothing with the original.
SyncState cloneSyncState(const SyncState& s) { return s; }

}  // namespace grimtally
