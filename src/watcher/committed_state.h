#pragma once
// The committed sync state: what this process last committed, held whole and never changed in
// place (an upload works on an unpacked copy and commits it), and how its last save went. It
// is this process's own: state.json is written from it and read only at start. A plain value
// that reads and writes no file; the watcher's lock guards it, and the watcher saves what it
// commits after letting go (see watcher.h).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "watcher/record_memory.h"

namespace grimtally {

// A sync state as it is held between uploads: the record memory packed, the rest as it is.
// Neither part changes once packed, so a copy may be unpacked after the lock is let go.
struct PackedState {
  std::shared_ptr<const SyncState> rest;  // without its record memory
  std::shared_ptr<const RecordMemory> memory;

  // Takes the state apart; its record memory moves out as it is packed.
  static PackedState pack(SyncState state);
  // A new, independent state equal to the one packed.
  SyncState unpack() const;
};

class CommittedState {
 public:
  explicit CommittedState(SyncState state);

  // The state as committed, without its record memory: file hashes, totals and summary.
  const SyncState& state() const { return *current_.rest; }
  // The whole of it, for unpacking after the lock is let go.
  const PackedState& packed() const { return current_; }
  // The file's hash as of its last upload; "" when it has none.
  std::string storedHash(const std::string& path) const;

  // Replaces the committed state.
  void commit(PackedState next);

  // How saving what was committed went, and the line the log deserves for it: one warning
  // per spell of failures, and word once a save works again.
  struct LogLine {
    std::string_view level;
    std::string message;
  };
  std::optional<LogLine> noteSave(const Status& saved, const std::string& stateFile);
  // Why the last save failed; "" once one worked.
  const std::string& saveError() const { return saveError_; }

 private:
  PackedState current_;
  std::string saveError_;
};

}  // namespace grimtally
