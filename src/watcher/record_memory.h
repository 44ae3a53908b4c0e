#pragma once
// The record memory of a sync state (its digests and battleground keys) packed for the time
// between uploads. Each map becomes one stream in key order: every key as the length it shares
// with the key before it and the bytes after that, so a partition's faction and guild, and a
// character's name, are kept once for the thousands of keys they begin; then its digest in 8
// bytes. Held as std::maps it was 15 MB of the service's heap after a 100 MB sync
// (bench_idle.py: resident size at rest). What it gives back is exactly what it was given.
#include <cstddef>
#include <string>

#include "config/config.h"

namespace grimtally {

class RecordMemory {
 public:
  RecordMemory() = default;
  // Moves the record memory out of `state`: its five digest maps and its battleground keys
  // are left empty, node by node as they are packed.
  static RecordMemory take(SyncState& state);
  // Puts the record memory back into the (empty) maps of `state`.
  void restoreInto(SyncState& state) const;

  bool empty() const;
  // The bytes it holds.
  std::size_t bytes() const;

 private:
  std::string matches_, profiles_, duels_, makgoras_, feedback_, bgKeys_;
};

}  // namespace grimtally
