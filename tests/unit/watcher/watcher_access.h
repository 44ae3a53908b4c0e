/*
 * Setters take the watcher's mutex exclusively and the readers of guarded fields take it shared,
 * so tests can use them while a watcher thread runs.
 */
#pragma once
// Test access to the watcher's guarded fields, for setting up a file table or a back-off
// without running whole cycles.
#include <mutex>

#include "watcher/watcher.h"

namespace grimtally {

struct WatcherTestAccess {
  static void putRow(Watcher& w, WatchedFileInfo row) {
    std::unique_lock lock(w.mu_);
    // The row is keyed by its own Path, so a second row with the same path replaces the first.
    std::string path = row.Path;
    w.fileInfo_[path] = std::move(row);
  }
  static void setSyncing(Watcher& w, bool on) {
    std::unique_lock lock(w.mu_);
    w.isSyncing_ = on;
  }
  static void setError(Watcher& w, std::string text, std::optional<std::int64_t> retryAtUnix) {
    std::unique_lock lock(w.mu_);
    w.lastError_ = std::move(text);
    if (retryAtUnix) {
      w.nextRetryAt_ = Watcher::TimePoint(std::chrono::seconds(*retryAtUnix));
    } else {
      // Passing no time also clears a retry time set earlier.
      w.nextRetryAt_.reset();
    }
  }
  static std::int64_t consecutiveErrs(const Watcher& w) {
    std::shared_lock lock(w.mu_);
    return w.consecutiveErrs_;
  }
  static std::optional<std::int64_t> nextRetryAtUnix(const Watcher& w) {
    std::shared_lock lock(w.mu_);
    if (!w.nextRetryAt_) return std::nullopt;
    // Fractions of a second are dropped; whole seconds given to setError come back unchanged.
    return std::chrono::duration_cast<std::chrono::seconds>(w.nextRetryAt_->time_since_epoch())
        .count();
  }
  static SyncState committed(const Watcher& w) {
    std::shared_lock lock(w.mu_);
    // Copied under the lock, so the result stays stable afterwards; state_ must not be null.
    return *w.state_;
  }
  static std::size_t queued(const Watcher& w) { return w.cmdCh_.size(); }
};

}  // namespace grimtally
