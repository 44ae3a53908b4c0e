#pragma once
// The committed sync state: what this process last committed, held whole and never changed in
// place (an upload works on a copy and commits it), and how its last save went. A plain value
// that reads and writes no file; the watcher's lock guards it, and the watcher saves what it
// commits after letting go (see watcher.h).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace grimtally {

class CommittedState {
 public:
  explicit CommittedState(SyncState state);

  // The state as committed; without its record memory while that rests in state.json.
  const SyncState& state() const { return *current_; }
  // The same, for reading after the lock is let go: nobody changes it.
  std::shared_ptr<const SyncState> handle() const { return current_; }
  // The file's hash as of its last upload; "" when it has none.
  std::string storedHash(const std::string& path) const;

  // Replaces the committed state.
  void commit(std::shared_ptr<const SyncState> next);

  // How saving what was committed went, and the line the log deserves for it: one warning
  // per spell of failures, and word once a save works again.
  struct LogLine {
    std::string_view level;
    std::string message;
  };
  std::optional<LogLine> noteSave(const Status& saved, const std::string& stateFile);
  // Why the last save failed; "" once one worked.
  const std::string& saveError() const { return saveError_; }

  // From now on a saved state's record memory rests in state.json only (see
  // Watcher::keepRecordMemoryOnDisk); a state given as what state.json holds rests at once.
  void restRecordMemoryOnDisk();
  bool recordMemoryOnDisk() const { return onDisk_; }

 private:
  void rest();

  std::shared_ptr<const SyncState> current_;
  bool restOnDisk_ = false;  // restRecordMemoryOnDisk was called
  bool onDisk_ = false;      // current_ lacks its record memory; state.json holds it
  std::string saveError_;
};

// A new, independent copy: every upload works on one and commits it only on success.
SyncState cloneSyncState(const SyncState& s);

}  // namespace grimtally
