#include "watcher/watcher.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "platform/memory.h"
#include "watcher/discovery.h"

namespace grimtally {
namespace {

constexpr std::int64_t kLogFileMaxBytes = 1 << 20;

std::chrono::milliseconds pollIntervalOf(const Config& cfg) {
  if (cfg.PollIntervalSec < 2) return std::chrono::seconds(5);
  return std::chrono::seconds(cfg.PollIntervalSec);
}

}  // namespace

Watcher::Watcher(std::string dataDir, SyncState state, std::shared_ptr<SyncClient> client,
                 Config cfg)
    : DataDir(std::move(dataDir)),
      PollInterval(pollIntervalOf(cfg)),
      g_{std::move(cfg), {}, {}, CommittedState(std::move(state)), std::move(client), {}, {}, {},
         false,          {}, {}} {}

std::shared_ptr<Watcher> NewWatcher(std::string dataDir, SyncState state,
                                    std::shared_ptr<SyncClient> client, Config cfg) {
  return std::make_shared<Watcher>(std::move(dataDir), std::move(state), std::move(client),
                                   std::move(cfg));
}

void Watcher::afterWrite(bool logged) {
  if (logged) writeLogFile();
  if (hooks.changed) hooks.changed();
}

void Watcher::writeLogFile() {
  // Holding logFileMu_ across the take keeps the file's lines in the log's order.
  std::lock_guard fileLock(logFileMu_);
  ActivityLog::Unwritten lines;
  {
    std::unique_lock lock(mu_);
    lines = g_.log.takeUnwritten();
  }
  if (!lines.file) return;
  for (const auto& e : lines.lines) lines.file->append(e.Timestamp, e.Level, e.Message);
}

Watcher::TimePoint Watcher::clockNow() const {
  if (hooks.now) return TimePoint(std::chrono::seconds(hooks.now()));
  return std::chrono::system_clock::now();
}

Result<FileInfo> Watcher::lookAt(const std::string& path) const {
  return hooks.lookAt ? hooks.lookAt(path) : statFile(path);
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

void Watcher::Backoff::failed(const Error& shown, TimePoint now) {
  ++consecutiveErrs;
  lastError = shown.text();
  lastErrorStatus = isNonRetryable(shown) ? shown.status() : 0;
  // The same key will be refused again: automatic tries wait the longest pause at once.
  nextRetryAt =
      now + (refusesKey(lastErrorStatus) ? kRefusedKeyRetry : backoffDelay(consecutiveErrs));
}

void Watcher::Backoff::succeeded() {
  lastError.clear();
  lastErrorStatus = 0;
  consecutiveErrs = 0;
  nextRetryAt.reset();
}

void Watcher::Backoff::reset() {
  consecutiveErrs = 0;
  nextRetryAt.reset();
}

void Watcher::addLog(std::string_view level, std::string_view message) {
  const std::int64_t at = nowUnix();
  write([&](Guarded& g) { g.log.add(at, level, message); });
}

void Watcher::writeLogTo(const std::string& path) {
  auto file = std::make_shared<RotatingLogFile>(path, kLogFileMaxBytes);
  write([&](Guarded& g) { g.log.writeTo(std::move(file)); });
}

void Watcher::reportConfigProblems(std::vector<std::string> problems) {
  const std::int64_t at = nowUnix();
  write([&](Guarded& g) {
    for (const auto& line : problems) g.log.add(at, "warn", line);
    g.configProblems = std::move(problems);
  });
}

StatusSnapshot Watcher::GetStatus() const {
  const TimePoint now = clockNow();
  const std::int64_t pollSecs =
      std::chrono::duration_cast<std::chrono::seconds>(PollInterval).count();
  return read([&](const Guarded& g) {
    return composeStatus(StatusParts{
        .files = g.files.rows(),
        .log = g.log.entries(),
        .committed = g.committed.state(),
        .cfg = g.cfg,
        .syncing = g.files.syncing(),
        .lastError = g.backoff.lastError,
        .lastErrorStatus = g.backoff.lastErrorStatus,
        .nextRetryAt = g.backoff.nextRetryAt,
        .now = now,
        .autoStartEnabled = hooks.isAutoStartEnabled ? hooks.isAutoStartEnabled() : false,
        .dataDir = DataDir,
        .logFile = g.log.filePath(),
        .pollIntervalSec = pollSecs,
        .configProblems = g.configProblems,
        .stateSaveError = g.committed.saveError(),
        .scanned = g.scanned,
        .searched = g.searched,
        .denied = g.denied,
    });
  });
}

std::string Watcher::friendlySourceLabel(const std::string& path) const {
  auto guilds = read([&](const Guarded& g) {
    const WatchedFileInfo* row = g.files.row(path);
    return row ? row->Guilds : std::nullopt;
  });
  return sourceLabelOf(path, guilds);
}

void Watcher::Run(const Context& ctx) {
  addLog("info", "Grimtally Auto-Sync started \u2014 scanning WoW Forever SavedVariables\u2026");
  SaveWatch saves(ctx,
                  [this](const std::vector<std::string>& files) { requestCycleForSave(files); });
  saveWatch_ = &saves;
  struct Unset {
    SaveWatch*& p;
    ~Unset() { p = nullptr; }
  } unset{saveWatch_};
  (void)runPass(ctx, false, false);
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
      Status result = runPass(ctx, cmd->forceFull, !cmd->automatic);
      if (cmd->done) cmd->done->put(std::move(result));
    } else {
      const auto now = Clock::now();
      if (now < nextTick) continue;
      while (nextTick <= now) nextTick += interval;
      (void)runPass(ctx, false, false);
    }
    releaseFreeMemory();
  }
}

Status Watcher::runPass(const Context& ctx, bool forceFull, bool manual) {
  for (;;) {
    Context pass = Context::withCancel(ctx);
    {
      std::lock_guard lock(passMu_);
      runningPass_ = pass;
      passCut_ = false;
    }
    Status result = SyncCycle(pass, forceFull, manual);
    bool cut = false;
    {
      std::lock_guard lock(passMu_);
      runningPass_.reset();
      cut = std::exchange(passCut_, false);
    }
    pass.cancel();  // lets the parent forget it
    if (!cut || ctx.done()) return result;
  }
}

void Watcher::cutRunningPass() {
  std::lock_guard lock(passMu_);
  if (!runningPass_) return;
  passCut_ = true;
  runningPass_->cancel();
}

void Watcher::requestCycleForSave(const std::vector<std::string>& files) {
  write([&](Guarded& g) { g.savedFiles.insert(files.begin(), files.end()); });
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

Status Watcher::changeSettings(const std::function<void(Guarded&)>& change) {
  const Config copy = write([&](Guarded& g) {
    change(g);
    return g.cfg;
  });
  auto saved = saveConfigKeepingInvalid(DataDir, copy);
  if (!saved) return fail(saved.error());
  if (!saved->empty()) {
    addLog("warn", cat("The config.json that could not be read was kept as ", *saved,
                       "; config.json now holds the settings in use."));
  }
  return {};
}

Status Watcher::SetCustomWoWPath(const Context& ctx, std::string_view path) {
  // A request that has already ended (its client left, the service is stopping) changes
  // nothing; past this point the change is short and is made whole.
  if (auto ended = ctx.err()) return fail(*ended);
  const std::string trimmed(trimSpace(path));
  const std::int64_t at = nowUnix();
  auto changed = changeSettings([&](Guarded& g) {
    g.cfg.CustomWoWPath = trimmed;
    g.backoff.reset();
    if (!trimmed.empty()) {
      g.log.add(at, "info", cat("Custom WoW path set to ", trimmed));
    } else {
      g.log.add(at, "info", "Custom WoW path cleared \u2014 using automatic discovery");
    }
  });
  if (!changed) return changed;
  // The pass under way may wait long (a service that does not answer); the new path need not.
  cutRunningPass();
  (void)cmdCh_.offer(syncCommand{false, nullptr});
  return {};
}

Status Watcher::SetAPIKey(const Context& ctx, std::string_view key) {
  if (auto ended = ctx.err()) return fail(*ended);
  const std::string trimmed(trimSpace(key));
  const std::int64_t at = nowUnix();
  auto changed = changeSettings([&](Guarded& g) {
    g.cfg.APIKey = trimmed;
    auto client =
        g.client ? std::make_shared<SyncClient>(*g.client) : std::make_shared<SyncClient>();
    client->APIKey = trimmed;
    g.client = std::move(client);
    // A refusal was of the key before; the next try tells whether this one is taken.
    g.backoff.lastErrorStatus = 0;
    g.backoff.reset();
    if (trimmed.empty()) {
      g.log.add(at, "info", "API key removed \u2014 uploads are sent without one.");
    } else {
      const std::string end = apiKeyEnd(trimmed);
      g.log.add(at, "info",
                cat("API key saved", end.empty() ? "" : cat(" (ending in \u2026", end, ")"),
                    " \u2014 it is used from the next upload."));
    }
  });
  if (!changed) return changed;
  (void)cmdCh_.offer(syncCommand{false, nullptr});
  return {};
}

bool Watcher::RequestSync() { return cmdCh_.offer(syncCommand{false, nullptr}); }

Status Watcher::SetDesktopNotices(bool enabled) {
  const std::int64_t at = nowUnix();
  return changeSettings([&](Guarded& g) {
    g.cfg.DesktopNotices = enabled;
    g.log.add(at, "info",
              enabled ? "Desktop notices switched on." : "Desktop notices switched off.");
  });
}

Status Watcher::SyncCycle(const Context& ctx, bool forceFull, bool manual) {
  const TimePoint startedAt = clockNow();
  const std::optional<Config> cfg = read([&](const Guarded& g) -> std::optional<Config> {
    if (!forceFull && !manual && g.backoff.holdsOff(startedAt)) return std::nullopt;
    return g.cfg;
  });
  if (!cfg) return {};

  const Discovery found = discover(cfg->CustomWoWPath);
  const std::vector<std::string>& paths = found.files;
  noteSearch(found);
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

  // The cycle stays "syncing" until its outcome is recorded in the same change, so no snapshot
  // between says "watching" (or still "retrying") for a moment; a cycle that ends early
  // records nothing and only stops syncing.
  struct SyncingEnds {
    Watcher* w;
    bool recorded = false;
    ~SyncingEnds() {
      if (!recorded) w->write([](Guarded& g) { g.files.endSyncing(); });
    }
  } syncingEnds{this};

  std::optional<Error> firstErr;
  for (const std::string& path : paths) {
    if (auto err = ctx.err()) return fail(*err);
    if (auto st = processFile(ctx, path, forceFull, manual, *cfg); !st && !firstErr)
      firstErr = st.error();
  }
  // A pass cut short records nothing: the last file's error may be only the cut.
  if (auto err = ctx.err(); err && err->kind() == ErrorKind::Cancelled) return fail(*err);

  syncingEnds.recorded = true;
  if (firstErr) {
    // What the page, the log and --once show of it; the kind and the status stay.
    Error shown(shortenText(firstErr->text(), kShownErrorBytes), firstErr->kind(),
                firstErr->status());
    const TimePoint endedAt = clockNow();
    write([&](Guarded& g) {
      g.files.endSyncing();
      g.backoff.failed(shown, endedAt);
    });
    return fail(std::move(shown));
  }
  write([](Guarded& g) {
    g.files.endSyncing();
    g.backoff.succeeded();
  });
  return {};
}

void Watcher::noteSearch(const Discovery& found) {
  const std::int64_t at = nowUnix();
  write([&](Guarded& g) {
    for (const std::string& folder : found.denied) {
      if (std::find(g.denied.begin(), g.denied.end(), folder) == g.denied.end())
        g.log.add(at, "warn", deniedFinding({folder}));
    }
    g.denied = found.denied;
    g.searched = found.files.empty() ? found.searched : std::vector<std::string>();
  });
}

// Each file is looked at before the lock is taken, so a slow file system holds up no snapshot.
void Watcher::reconcileDiscoveredFiles(const std::vector<std::string>& paths) {
  std::vector<FoundFile> found;
  found.reserve(paths.size());
  for (const std::string& path : paths) {
    auto info = lookAt(path);
    found.push_back({path, info ? std::optional<FileInfo>(*info) : std::nullopt});
  }
  const std::int64_t at = nowUnix();
  const std::vector<std::string> gone = write([&](Guarded& g) {
    g.scanned = true;
    for (const FoundFile& f : found) {
      if (!f.look || g.files.row(f.path)) continue;
      const std::string account = extractAccountName(f.path);
      g.log.add(at, "info",
                account == "Default"
                    ? cat("Found a SavedVariables file: ", f.path)
                    : cat("Found the SavedVariables file of account ", account, ": ", f.path));
    }
    return g.files.reconcile(found);
  });
  for (const std::string& path : gone) hashedLooks_.erase(path);
}

}  // namespace grimtally
