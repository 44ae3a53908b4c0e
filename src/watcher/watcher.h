#pragma once
// The companion's centre: the loop that runs sync cycles (at start, on every poll, on a save
// and on request) and drives the parts it is made of: the file table, the activity log and
// the committed state (each in its own header), with the settings in use and the back-off.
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
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "parser/saved_variables.h"
#include "platform/fs.h"
#include "syncer/client.h"
#include "syncer/delta.h"
#include "watcher/activity_log.h"
#include "watcher/command_queue.h"
#include "watcher/committed_state.h"
#include "watcher/discovery.h"
#include "watcher/file_table.h"
#include "watcher/save_watch.h"
#include "watcher/status.h"

namespace grimtally {

class Watcher {
 public:
  // Hooks the desktop layer fills in (tests replace them). Set before Run.
  struct Hooks {
    std::function<bool()> isAutoStartEnabled;
    std::function<std::int64_t()> now;  // Unix seconds
    // Replaces the upload of one parsed file; unset means the sync client's SyncParsed, which
    // gives back the records it sent.
    std::function<Result<SyncRunOutcome>(const Context&, ParsedSavedVariables&, SyncState&,
                                         std::string_view guild, std::string_view faction,
                                         bool forceFull)>
        syncParsed;
    // Replaces the folder watch's set-up (given the files to follow, gives the folders that
    // cannot be watched); unset means the platform's watch. Tests make it fail.
    std::function<std::vector<UnwatchedFolder>(const std::vector<std::string>&)> watchFiles;
    // Replaces the look at a file (statFile) for the pipeline and the file table; tests give
    // the look of a file system that keeps no change time.
    std::function<Result<FileInfo>(const std::string&)> lookAt;
    // Told after every change that a snapshot may show, on the thread that made it and with
    // no lock held; it must return at once (take a snapshot later, elsewhere).
    std::function<void()> changed;
  };

  Watcher(std::string dataDir, SyncState state, std::shared_ptr<SyncClient> client, Config cfg);

  void Run(const Context& ctx);
  Status TriggerSync(const Context& ctx, bool forceFull);
  Status SetCustomWoWPath(const Context& ctx, std::string_view path);
  // Asks for a manual cycle and does not wait for it; false when the queue is full.
  bool RequestSync();
  // Switches the desktop notices on or off and keeps that in config.json.
  Status SetDesktopNotices(bool enabled);
  // Uses `key` (trimmed; empty removes it) from the next upload on and keeps it in config.json.
  Status SetAPIKey(const Context& ctx, std::string_view key);
  Status SyncCycle(const Context& ctx, bool forceFull, bool manual);
  StatusSnapshot GetStatus() const;
  void addLog(std::string_view level, std::string_view message);
  // From now on every log line is also appended to this file (rotated at 1 MB, two kept).
  void writeLogTo(const std::string& path);
  // What LoadConfig could not use: logged as warnings now and shown in every snapshot.
  void reportConfigProblems(std::vector<std::string> problems);

  const std::string DataDir;
  std::chrono::milliseconds PollInterval;  // set before Run; tests shorten it
  std::chrono::milliseconds StabilityWindow{1500};
  // Off for a single pass, whose file rows nobody sees: an unchanged file is then only hashed,
  // never parsed to fill its row (the unchanged --once pass's CPU, bench_once.sh).
  bool ShowsRows = true;
  Hooks hooks;

  // The label that names a file's source in log lines and summaries.
  std::string friendlySourceLabel(const std::string& path) const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  // The loop's error back-off: the first error of the latest failing cycle, and when
  // automatic cycles may run again.
  struct Backoff {
    std::string lastError;
    int lastErrorStatus = 0;  // the HTTP status of a final refusal behind lastError
    std::int64_t consecutiveErrs = 0;
    std::optional<TimePoint> nextRetryAt;

    bool holdsOff(TimePoint now) const { return nextRetryAt && now < *nextRetryAt; }
    void failed(const Error& shown, TimePoint now);
    void succeeded();
    // Cycles may run at once; lastError stays until the next cycle ends.
    void reset();
  };

  // Lock rules, for every part of the watcher.
  // - One reader-writer lock, mu_, guards all of Guarded, and only read() and write() take it,
  //   each for one call of the function given to them, which touches Guarded alone.
  // - The parts are plain values that read no file and never wait, so the lock is never held
  //   across a file read, a stability wait, a parse or an upload. Files the parts stand for
  //   (state.json, the log file) are written by the watcher after the lock is let go.
  // - GetStatus holds the read lock for its whole snapshot, the auto-start query included.
  // - What read() and write() return is a copy: nothing guarded escapes the lock. The
  //   committed state escapes only as handles to parts nobody changes.
  // - Only the cycle's task (the loop's, or a single pass's) commits, so a copy of the
  //   committed state taken, changed and committed by it loses no update between.
  struct Guarded {
    Config cfg;
    FileTable files;
    ActivityLog log;
    CommittedState committed;
    // Replaced whole when the key changes; an upload under way keeps the one it took.
    std::shared_ptr<const SyncClient> client;
    Backoff backoff;
    std::vector<std::string> configProblems;
    // Files the folder watch saw written since their last look: each is read whole next.
    std::set<std::string> savedFiles;
    bool scanned = false;  // discovery has looked since start
    // What the last search looked in when it found nothing, and the folders it was refused.
    std::vector<std::string> searched;
    std::vector<std::string> denied;
  };
  template <class F>
  auto read(F&& f) const {
    using R = std::invoke_result_t<F&, const Guarded&>;
    static_assert(!std::is_reference_v<R>, "read() gives copies only");
    std::shared_lock lock(mu_);
    return f(std::as_const(g_));
  }
  // After the change: its log lines go to the log file, then hooks.changed is told.
  template <class F>
  auto write(F&& f) {
    using R = std::invoke_result_t<F&, Guarded&>;
    static_assert(!std::is_reference_v<R>, "write() gives copies only");
    if constexpr (std::is_void_v<R>) {
      bool logged = false;
      {
        std::unique_lock lock(mu_);
        f(g_);
        logged = g_.log.hasUnwritten();
      }
      afterWrite(logged);
    } else {
      bool logged = false;
      R result = [&] {
        std::unique_lock lock(mu_);
        R r = f(g_);
        logged = g_.log.hasUnwritten();
        return r;
      }();
      afterWrite(logged);
      return result;
    }
  }
  void afterWrite(bool logged);
  // One setting changed: `change` runs under the write lock on the settings in use, with
  // whatever must change together with them; then all the settings are saved to config.json
  // (one that could not be read is kept aside first). A failed save is returned, and the
  // change still holds in memory.
  Status changeSettings(const std::function<void(Guarded&)>& change);
  // Appends the lines the log holds for its file; holding logFileMu_ keeps them in order.
  void writeLogFile();

  TimePoint clockNow() const;
  std::int64_t nowUnix() const;
  Result<FileInfo> lookAt(const std::string& path) const;

  void reconcileDiscoveredFiles(const std::vector<std::string>& paths);
  // Keeps what the search met for the status, and logs each folder it was newly refused.
  void noteSearch(const Discovery& found);
  // One cycle on a context of its own, which a new game path cuts short; the cycle then runs
  // again at once, for the new path, and its result is the one given back.
  Status runPass(const Context& ctx, bool forceFull, bool manual);
  // Ends the pass under way (Run's), if any, so that it starts again with the settings now.
  void cutRunningPass();
  // The save watch's request for a cycle for these files: at most one waits in the queue.
  void requestCycleForSave(const std::vector<std::string>& files);
  // Points the save watch (while Run runs) at the files just found and logs, once per
  // folder, where it cannot watch.
  void followDiscoveredFiles(const std::vector<std::string>& found);

  // The per-file pipeline (pipeline.cpp), on the cycle's task.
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
  Result<FirstLook> firstLook(const std::string& path, const KnownHashes& known, bool mayTrustLook);
  void showUnchanged(const std::string& path, const KnownHashes& known, const std::string& hash,
                     const Result<ParsedSavedVariables>& parsed);
  Status reportUnreadable(const std::string& path, const std::string& hash, const Error& err);
  // The row waits for the game to let go of a file it holds while saving; `saved` (the
  // folder watch saw a write) is kept for the next pass.
  Status waitForGameToLetGo(const std::string& path, bool saved);
  // A file that could not be read: a refusal of this user marks its row and is logged once;
  // any other failure leaves the row as it was. Gives the error back for the cycle.
  Status reportReadFailure(const std::string& path, const Error& err);
  // The upload releases the records it sent (SyncParsed), so the row's guilds are taken first.
  Status uploadAndCommit(const Context& ctx, const std::string& path, const std::string& hash,
                         ParsedSavedVariables& parsed, const FileInfo& look, bool forceFull,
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
  // A copy of the committed state for an upload to work on.
  SyncState workingState() const;
  // Commits what an upload's copy became and saves it to state.json.
  void saveCommittedState(SyncState working);
  void setFileStatus(const std::string& path, FileStatus status, std::string_view lastError);
  void updateFileMetadata(const std::string& path, ShownParse shown, FileStatus status,
                          bool justUploaded);

  mutable std::shared_mutex mu_;
  Guarded g_;
  std::mutex logFileMu_;
  CommandQueue cmdCh_{8};
  std::atomic<bool> saveCycleQueued_{false};
  // The loop's task only: Run's save watch, the files the last cycle found, and the folders
  // the watch said it cannot watch.
  SaveWatch* saveWatch_ = nullptr;
  std::vector<std::string> foundBefore_;
  std::set<std::string> unwatchedReported_;
  // The pass Run has under way, and whether a new path cut it short.
  std::mutex passMu_;
  std::optional<Context> runningPass_;
  bool passCut_ = false;
  // The cycle's task only: last full hashes by path.
  std::map<std::string, HashedLook> hashedLooks_;
};

std::shared_ptr<Watcher> NewWatcher(std::string dataDir, SyncState state,
                                    std::shared_ptr<SyncClient> client, Config cfg);

// The pause before the next automatic cycle after `consecutiveErrs` failing cycles in a row.
std::chrono::seconds backoffDelay(std::int64_t consecutiveErrs);
// The pause before automatic cycles try a key the service refused once more.
inline constexpr std::chrono::seconds kRefusedKeyRetry{300};

// 64 lower-case hexadecimal characters.
std::string sha256HexBytes(std::string_view bytes);

}  // namespace grimtally
