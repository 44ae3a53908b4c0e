#include "watcher/watcher.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "watcher/discovery.h"

namespace grimtally {
namespace {

std::chrono::milliseconds pollIntervalOf(const Config& cfg) {
  if (cfg.PollIntervalSec < 2) return std::chrono::seconds(5);
  return std::chrono::seconds(cfg.PollIntervalSec);
}

std::int64_t unixSeconds(std::int64_t ns) { return ns / 1'000'000'000; }

}  // namespace

Watcher::Watcher(std::string dataDir, SyncState state, std::shared_ptr<SyncClient> client,
                 Config cfg)
    : DataDir(std::move(dataDir)),
      PollInterval(pollIntervalOf(cfg)),
      cfg_(std::move(cfg)),
      client_(std::move(client)) {
  state_ = std::make_shared<const SyncState>(std::move(state));
}

void Watcher::keepRecordMemoryOnDisk() {
  std::shared_ptr<const SyncState> full;  // freed after the lock is let go
  std::unique_lock lock(mu_);
  restRecordMemoryOnDisk_ = true;
  if (hasRecordMemory(*state_)) {
    full = std::exchange(state_, std::make_shared<const SyncState>(withoutRecordMemory(*state_)));
    recordMemoryOnDisk_ = true;
  }
}

std::shared_ptr<Watcher> NewWatcher(std::string dataDir, SyncState state,
                                    std::shared_ptr<SyncClient> client, Config cfg) {
  return std::make_shared<Watcher>(std::move(dataDir), std::move(state), std::move(client),
                                   std::move(cfg));
}

Watcher::TimePoint Watcher::clockNow() const {
  if (hooks.now) return TimePoint(std::chrono::seconds(hooks.now()));
  return std::chrono::system_clock::now();
}

std::int64_t Watcher::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clockNow().time_since_epoch()).count();
}

std::chrono::seconds backoffDelay(std::int64_t consecutiveErrs) {
  constexpr std::chrono::seconds kMax{300};
  std::chrono::seconds delay{10};
  for (std::int64_t i = 1; i < consecutiveErrs && delay < kMax; ++i) delay *= 2;
  return std::min(delay, kMax);
}

void Watcher::Run(const Context& ctx) {
  addLog("info", "Grimtally Auto-Sync started \u2014 scanning WoW Forever SavedVariables\u2026");
  SaveWatch saves(ctx, [this] { requestCycleForSave(); });
  saveWatch_ = &saves;
  struct Unset {
    SaveWatch*& p;
    ~Unset() { p = nullptr; }
  } unset{saveWatch_};
  (void)SyncCycle(ctx, false, false);
  // The service may then sit idle for long: what a cycle's parse freed goes back first.
  releaseFreeMemory();
  // Like a ticker with a one-tick buffer: a tick that fell due during a cycle runs
  // once right after it, later missed ticks are dropped.
  const auto interval = std::max(PollInterval, std::chrono::milliseconds(1));
  auto nextTick = Clock::now() + interval;
  while (!ctx.done()) {
    std::optional<syncCommand> cmd = cmdCh_.waitPop(ctx, nextTick);
    if (ctx.done()) return;
    if (cmd) {
      // Writes from here on may be missed by this cycle, so they may ask for the next one.
      if (cmd->automatic) saveCycleQueued_ = false;
      Status result = SyncCycle(ctx, cmd->forceFull, !cmd->automatic);
      if (cmd->done) cmd->done->put(std::move(result));
    } else {
      const auto now = Clock::now();
      if (now < nextTick) continue;
      while (nextTick <= now) nextTick += interval;
      (void)SyncCycle(ctx, false, false);
    }
    releaseFreeMemory();
  }
}

void Watcher::requestCycleForSave() {
  if (saveCycleQueued_.exchange(true)) return;
  syncCommand cmd;
  cmd.automatic = true;
  // With the queue full of requests a cycle follows anyway, and the poll is the safety net.
  if (!cmdCh_.offer(std::move(cmd))) saveCycleQueued_ = false;
}

void Watcher::followDiscoveredFiles(const std::vector<std::string>& found) {
  if (!saveWatch_) return;
  // Discovery skips a file that is empty for a moment, as one rewritten in place is: it is
  // let go only when two cycles in a row miss it, or its next save would go unseen.
  std::vector<std::string> files = found;
  for (const std::string& f : foundBefore_) {
    if (std::find(found.begin(), found.end(), f) == found.end()) files.push_back(f);
  }
  foundBefore_ = found;
  std::vector<UnwatchedFolder> unwatched =
      hooks.watchFiles ? hooks.watchFiles(files) : saveWatch_->follow(files);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(PollInterval).count();
  for (const UnwatchedFolder& u : unwatched) {
    if (!unwatchedReported_.insert(u.folder).second) continue;
    addLog("info", cat("Cannot watch ", u.folder, " for saves (", u.reason,
                       ") \u2014 checking it every ", secs, "s instead."));
  }
}

Status Watcher::TriggerSync(const Context& ctx, bool forceFull) {
  auto reply = std::make_shared<ReplySlot>();
  if (auto pushed = cmdCh_.push(ctx, syncCommand{forceFull, reply}); !pushed) return pushed;
  return reply->wait(ctx);
}

Status Watcher::SetCustomWoWPath(const Context& ctx, std::string_view path) {
  // A request that has already ended (its client left, the service is stopping) changes
  // nothing; past this point the change is short and is made whole.
  if (auto ended = ctx.err()) return fail(*ended);
  const std::string trimmed(trimSpace(path));
  Config copy;
  {
    std::unique_lock lock(mu_);
    cfg_.CustomWoWPath = trimmed;
    copy = cfg_;
    consecutiveErrs_ = 0;
    nextRetryAt_.reset();
    if (!trimmed.empty()) {
      addLogLocked("info", cat("Custom WoW path set to ", trimmed));
    } else {
      addLogLocked("info", "Custom WoW path cleared \u2014 using automatic discovery");
    }
  }
  writeLogFile();
  auto saved = saveConfigKeepingInvalid(DataDir, copy);
  if (!saved) return fail(saved.error());
  if (!saved->empty()) {
    addLog("warn", cat("The config.json that could not be read was kept as ", *saved,
                       "; config.json now holds the settings in use."));
  }
  (void)cmdCh_.offer(syncCommand{false, nullptr});
  return {};
}

void Watcher::reportConfigProblems(std::vector<std::string> problems) {
  {
    std::unique_lock lock(mu_);
    for (const auto& line : problems) addLogLocked("warn", line);
    configProblems_ = std::move(problems);
  }
  writeLogFile();
}

Status Watcher::SyncCycle(const Context& ctx, bool forceFull, bool manual) {
  Config cfg;
  {
    std::unique_lock lock(mu_);
    if (!forceFull && !manual && nextRetryAt_ && clockNow() < *nextRetryAt_) return {};
    cfg = cfg_;
  }

  const std::vector<std::string> paths = DiscoverSavedVariables(cfg.CustomWoWPath);
  reconcileDiscoveredFiles(paths);
  followDiscoveredFiles(paths);
  if (paths.empty()) {
    if (manual) {
      addLog("warn",
             "No WoW Forever SavedVariables found yet \u2014 click 'Browse for WoW Folder' to "
             "point to your "
             "_forever_ install.");
    }
    return {};
  }

  std::optional<Error> firstErr;
  for (const std::string& path : paths) {
    if (auto err = ctx.err()) return fail(*err);
    if (auto st = processFile(ctx, path, forceFull, manual, cfg); !st && !firstErr)
      firstErr = st.error();
  }

  std::unique_lock lock(mu_);
  if (firstErr) {
    // What the page, the log and --once show of it; the kind and the status stay.
    Error shown(shortenText(firstErr->text(), kShownErrorBytes), firstErr->kind(),
                firstErr->status());
    ++consecutiveErrs_;
    lastError_ = shown.text();
    lastErrorStatus_ = isNonRetryable(shown) ? shown.status() : 0;
    nextRetryAt_ = clockNow() + backoffDelay(consecutiveErrs_);
    return fail(std::move(shown));
  }
  lastError_.clear();
  lastErrorStatus_ = 0;
  consecutiveErrs_ = 0;
  nextRetryAt_.reset();
  return {};
}

void Watcher::reconcileDiscoveredFiles(const std::vector<std::string>& paths) {
  std::unique_lock lock(mu_);
  const std::set<std::string> wanted(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    auto info = statFile(path);
    if (!info) continue;
    auto it = fileInfo_.find(path);
    if (it != fileInfo_.end()) {
      it->second.SizeBytes = info->size;
      it->second.ModTime = unixSeconds(info->modTimeNs);
      continue;
    }
    WatchedFileInfo row;
    row.Path = path;
    row.FileName = nativepath::base(path);
    row.Account = extractAccountName(path);
    row.SizeBytes = info->size;
    row.ModTime = unixSeconds(info->modTimeNs);
    row.Status = FileStatus::Pending;
    row.Guilds.emplace();
    fileInfo_.emplace(path, std::move(row));
  }
  for (auto it = fileInfo_.begin(); it != fileInfo_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    fileMetaLoaded_.erase(it->first);
    unreadable_.erase(it->first);
    hashedLooks_.erase(it->first);
    it = fileInfo_.erase(it);
  }
}

}  // namespace grimtally
