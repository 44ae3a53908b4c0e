#include "watcher/committed_state.h"

#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "watcher/status.h"

namespace grimtally {

PackedState PackedState::pack(SyncState state) {
  PackedState p;
  p.memory = std::make_shared<const RecordMemory>(RecordMemory::take(state));
  p.rest = std::make_shared<const SyncState>(std::move(state));
  return p;
}

SyncState PackedState::unpack() const {
  SyncState s = *rest;
  memory->restoreInto(s);
  return s;
}

CommittedState::CommittedState(SyncState state) : current_(PackedState::pack(std::move(state))) {}

std::string CommittedState::storedHash(const std::string& path) const {
  auto it = state().FileHashes.find(path);
  return it == state().FileHashes.end() ? std::string() : it->second;
}

void CommittedState::commit(PackedState next) { current_ = std::move(next); }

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
  return line;
}

}  // namespace grimtally
