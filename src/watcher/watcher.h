#pragma once
// The companion's centre: configuration in use, committed sync state, file table,
// activity log and error back-off, all behind one reader-writer lock that is never held
// across file reads, waits, parsing or uploads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "parser/saved_variables.h"
#include "platform/fs.h"
#include "platform/log_file.h"
#include "syncer/client.h"
#include "syncer/delta.h"
#include "watcher/command_queue.h"
#include "watcher/save_watch.h"
#include "watcher/status.h"

namespace grimtally {

class Watcher {
 public:
  // Hooks the desktop layer fills in (tests replace them).
  struct Hooks {
    std::function<bool()> isAutoStartEnabled;
    std::function<std::int64_t()> now;  // Unix seconds
    // Replaces the upload of one parsed file; unset means the sync client's SyncParsed.
    std::function<Result<SyncRunOutcome>(const Context&, const ParsedSavedVariables&, SyncState&,
                                         std::string_view guild, std::string_view faction,
                                         bool forceFull)>
        syncParsed;
    // Replaces the folder watch's set-up (given the files to follow, gives the folders that
    // cannot be watched); unset means the platform's watch. Tests make it fail.
    std::function<std::vector<UnwatchedFolder>(const std::vector<std::string>&)> watchFiles;
  };

  Watcher(std::string dataDir, SyncState state, std::shared_ptr<SyncClient> client, Config cfg);

  void Run(const Context& ctx);
  Status TriggerSync(const Context& ctx, bool forceFull);
  Status SetCustomWoWPath(const Context& ctx, std::string_view path);
  Status SyncCycle(const Context& ctx, bool forceFull, bool manual);
  StatusSnapshot GetStatus() const;
  void addLog(std::string_view level, std::string_view message);
  // From now on every log line is also appended to this file (rotated at 1 MB, two kept).
  void writeLogTo(const std::string& path);
  // What LoadConfig could not use: logged as warnings now and shown in every snapshot.
  void reportConfigProblems(std::vector<std::string> problems);
  // Says the state given is what state.json holds. From now on, while state.json holds the
  // committed state, the record memory rests there and is read back for the next upload:
  // kept in memory it was 15 of the idle service's 34 MB after a 100 MB sync (bench_idle.py).
  void keepRecordMemoryOnDisk();

  const std::string DataDir;
  std::chrono::milliseconds PollInterval;  // set before Run; tests shorten it
  std::chrono::milliseconds StabilityWindow{1500};
  Hooks hooks;

  // The label that names a file's source in log lines and summaries.
  std::string friendlySourceLabel(const std::string& path) const;

 private:
  friend struct WatcherTestAccess;  // unit tests set up file tables and back-off directly
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint clockNow() const;
  std::int64_t nowUnix() const;

  void addLogLocked(std::string_view level, std::string_view message);
  // Appends the lines addLogLocked queued; called without mu_ held, never under it.
  void writeLogFile();
  void reconcileDiscoveredFiles(const std::vector<std::string>& paths);

  // The save watch's request for a cycle: at most one waits in the queue.
  void requestCycleForSave();
  // Points the save watch (while Run runs) at the files just found and logs, once per
  // folder, where it cannot watch.
  void followDiscoveredFiles(const std::vector<std::string>& found);

  Status processFile(const Context& ctx, const std::string& path, bool forceFull, bool manual,
                     const Config& cfg);
  // The steps of processFile, in the order it takes them.
  struct KnownHashes {
    std::string stored;  // after the file's last upload; empty on a forced pass
    std::string shown;   // of the content the file's row shows
    bool matches(const std::string& hash) const { return !stored.empty() && stored == hash; }
  };
  KnownHashes knownHashes(const std::string& path, bool forceFull) const;
  struct FirstLook {
    std::string hash;  // empty when there is no stored hash to compare with
    // What the reader made of the file, only when the row still has to be filled: read in
    // the same pass as the hash, never held whole.
    std::optional<Result<ParsedSavedVariables>> parsed;
  };
  Result<FirstLook> firstLook(const std::string& path, const KnownHashes& known, bool manual);
  void showUnchanged(const std::string& path, const KnownHashes& known, const std::string& hash,
                     const Result<ParsedSavedVariables>& parsed);
  struct RowBefore {
    FileStatus status = FileStatus::Pending;
    std::string lastError;
  };
  RowBefore rowBefore(const std::string& path) const;
  void restoreRow(const std::string& path, const RowBefore& row);
  Status reportUnreadable(const std::string& path, const std::string& hash, const Error& err);
  Status uploadAndCommit(const Context& ctx, const std::string& path, const std::string& hash,
                         const ParsedSavedVariables& parsed, const FileInfo& look, bool forceFull,
                         const Config& cfg);
  // What the last full read and hash of a file saw: its look before the read, when the read
  // began, and the content's hash. Kept in memory only.
  struct HashedLook {
    FileInfo look;
    TimePoint hashedAt;
    std::string hash;
    // Whether the content may be taken as unchanged at `at` without reading it, the file
    // looking as `now` does: same identity, written well before the hash, hashed lately.
    bool vouchesFor(const FileInfo& now, TimePoint at) const;
  };
  // The file's content hash, from its last full hash when `mayTrustLook` and that still
  // vouches for the file, else read and hashed anew. Serves the idle CPU figure
  // (bench_idle.py): an unchanged 100 MB file cost 1 % of a core, read every cycle.
  Result<std::string> hashUnlessLookKept(const std::string& path, bool mayTrustLook);
  // The file once stable, streamed once: the hash is of exactly the bytes parsed.
  struct StableRead {
    SavedVariablesRead read;
    FileInfo info;
  };
  Result<StableRead> waitForStableFile(const Context& ctx, const std::string& path);
  // Content that could not be read, remembered per file so a save in progress (new content
  // each look) is told from a damaged file (the same content for kDamagedAfter).
  struct UnreadableContent {
    std::string hash;
    std::int64_t since = 0;  // Unix seconds of the first failed read of this content
    bool reported = false;   // the damaged line was logged
  };
  struct UnreadableVerdict {
    bool newContent = false;    // not seen failing before: worth one log line
    bool damaged = false;       // the same content has failed for kDamagedAfter
    bool firstDamaged = false;  // and this is the first time that is found
  };
  static constexpr std::chrono::seconds kDamagedAfter{120};
  UnreadableVerdict noteUnreadable(const std::string& path, const std::string& hash);
  void forgetUnreadable(const std::string& path);
  void setFileFault(const std::string& path, std::string_view fault, bool damaged);
  void saveCommittedState(std::shared_ptr<const SyncState> committed);
  // A copy of the committed state for an upload to work on, its record memory read back
  // from state.json when it rests there.
  SyncState workingState();
  void setFileSyncing(const std::string& path, bool on);
  void setFileStatus(const std::string& path, FileStatus status, std::string_view lastError);
  void updateFileMetadata(const std::string& path, const std::string& hash,
                          const ParsedSavedVariables& parsed, FileStatus status, bool justUploaded);

  mutable std::shared_mutex mu_;
  Config cfg_;
  std::shared_ptr<const SyncState> state_;
  bool restRecordMemoryOnDisk_ = false;  // keepRecordMemoryOnDisk was called
  bool recordMemoryOnDisk_ = false;      // state_ lacks it; state.json holds it
  std::shared_ptr<SyncClient> client_;
  std::map<std::string, WatchedFileInfo> fileInfo_;
  std::map<std::string, std::string> fileMetaLoaded_;
  std::map<std::string, UnreadableContent> unreadable_;
  bool isSyncing_ = false;
  std::string lastError_;
  int lastErrorStatus_ = 0;  // the HTTP status of a final refusal behind lastError_
  std::int64_t consecutiveErrs_ = 0;
  std::optional<TimePoint> nextRetryAt_;
  std::vector<ActivityEntry> activityLog_;
  std::vector<std::string> configProblems_;
  std::string stateSaveError_;  // why the last save of state.json failed; "" once one worked
  std::shared_ptr<RotatingLogFile> logFile_;
  std::vector<ActivityEntry> unwrittenLog_;  // lines for logFile_ not yet written
  std::mutex logFileMu_;
  CommandQueue cmdCh_{8};
  // The loop's task only: Run's save watch, the files the last cycle found, and the folders
  // the watch said it cannot watch.
  SaveWatch* saveWatch_ = nullptr;
  std::vector<std::string> foundBefore_;
  // The cycle's task only (the loop's, or a single pass's): last full hashes by path.
  std::map<std::string, HashedLook> hashedLooks_;
  std::set<std::string> unwatchedReported_;
  std::atomic<bool> saveCycleQueued_{false};
};

std::shared_ptr<Watcher> NewWatcher(std::string dataDir, SyncState state,
                                    std::shared_ptr<SyncClient> client, Config cfg);

// The pause before the next automatic cycle after `consecutiveErrs` failing cycles in a row.
std::chrono::seconds backoffDelay(std::int64_t consecutiveErrs);

// The upload's summary line for the status and the activity log.
std::string buildSyncSummary(std::string_view sourceLabel, const SyncRunOutcome& outcome);
// A new, independent copy: every upload works on one and commits it only on success.
SyncState cloneSyncState(const SyncState& s);
// 64 lower-case hexadecimal characters.
std::string sha256HexBytes(std::string_view bytes);

}  // namespace grimtally
