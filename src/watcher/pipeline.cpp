#include <algorithm>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "parser/lua_parser.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "watcher/discovery.h"
#include "watcher/watcher.h"

namespace grimtally {
namespace {

constexpr int kStabilityRounds = 5;

// What a file's row and the log say while the game is still saving it.
constexpr std::string_view kSaveInProgress =
    "WoW is still writing SavedVariables \u2014 waiting for save to complete\u2026";
std::string waitingLine(const std::string& path) {
  return cat("Waiting for WoW to finish writing ", nativepath::base(path), "\u2026");
}

bool sameLook(const FileInfo& a, const FileInfo& b) {
  return a.size == b.size && a.modTimeNs == b.modTimeNs;
}

// The same file, untouched: a rename over it, even of a file that looks alike, gives another
// identity, and a write that puts the modification time back still moves the change time.
bool sameIdentity(const FileInfo& a, const FileInfo& b) {
  return sameLook(a, b) && a.changeTimeNs == b.changeTimeNs && a.device == b.device &&
         a.fileIndex == b.fileIndex;
}

std::vector<DetectedGuild> guildRows(const ParsedSavedVariables& parsed) {
  std::vector<DetectedGuild> rows;
  for (const ParsedPartition& p : parsed.Partitions) {
    if (!p.hasRecords()) continue;  // feedback alone names no guild
    DetectedGuild g;
    g.Name = p.HomeGuild.empty() ? std::string("Unconfigured Guild") : shownName(p.HomeGuild);
    g.Faction = p.HomeFaction;
    g.Matches = static_cast<std::int64_t>(p.Matches.size());
    g.UniqueBGs = p.UniqueBGCount;
    g.Players = p.PlayerCount;
    g.Profiles = static_cast<std::int64_t>(p.Profiles.size());
    g.IsSolo = p.IsSolo;
    rows.push_back(std::move(g));
  }
  return rows;
}

ShownParse shownParseOf(const std::string& hash, const ParsedSavedVariables& parsed) {
  return {hash, parsed.DBName, guildRows(parsed),
          parsed.Faults.empty() ? std::string() : parsed.Faults.front()};
}

// What a reader's fault says for a person: the detail after the sentinel's own words, and
// where it is ("unclosed table at line 12, column 3").
std::string describeFault(const Error& err) {
  std::string_view text = err.text();
  const std::string& sentinel = errIncompleteSavedVariables().text();
  if (text.starts_with(sentinel)) {
    text.remove_prefix(sentinel.size());
    if (text.starts_with(": ")) text.remove_prefix(2);
  }
  std::string out = text.empty() ? std::string("the text ends early") : std::string(text);
  if (const auto& at = err.position())
    appendCat(out, " at line ", at->line, ", column ", at->column);
  return out;
}

}  // namespace

std::string sha256HexBytes(std::string_view bytes) { return sha256Hex(bytes); }

bool Watcher::HashedLook::vouchesFor(const FileInfo& now, TimePoint at) const {
  // A write within the same tick of a coarse file clock as the read would keep the look.
  constexpr std::chrono::seconds kSameTick{2};
  // However still the look, a change it cannot show is found within this time.
  constexpr std::chrono::seconds kReadAtLeastEvery{60};
  const std::chrono::nanoseconds lastWritten(std::max(look.modTimeNs, look.changeTimeNs));
  return sameIdentity(now, look) && lastWritten < hashedAt.time_since_epoch() - kSameTick &&
         at >= hashedAt && at - hashedAt < kReadAtLeastEvery;
}

// One file's road from disk to the service: a first look that may end it as unchanged, a
// read once the game has stopped writing, the parse, then the upload and its commit.
Status Watcher::processFile(const Context& ctx, const std::string& path, bool forceFull,
                            bool manual, const Config& cfg) {
  const KnownHashes known = knownHashes(path, forceFull);
  // A person asking, a single pass, or a save the folder watch saw: the file is read whole.
  const bool saved = write([&](Guarded& g) { return g.savedFiles.erase(path) > 0; });
  auto first = firstLook(path, known, !manual && !saved);
  if (!first && isFileBusy(first.error())) return waitForGameToLetGo(path, saved);
  if (!first) return reportReadFailure(path, first.error());
  if (known.matches(first->hash)) {
    if (first->parsed) showUnchanged(path, known, first->hash, *first->parsed);
    if (manual)
      addLog("ok", cat(friendlySourceLabel(path), " is already up to date (0 new matches)."));
    return {};
  }
  first->parsed.reset();

  // Until the file is parsed anew its row says "syncing"; the exits that neither parse nor
  // upload put the row back as it was, so a merely touched file does not keep that word.
  const FileTable::Mark before = write([&](Guarded& g) {
    FileTable::Mark mark = g.files.mark(path);
    g.files.startSyncing(path);
    return mark;
  });
  auto restoreRow = [&] { write([&](Guarded& g) { g.files.restore(path, before); }); };

  auto stable = waitForStableFile(ctx, path);
  if (!stable && isFileBusy(stable.error())) return waitForGameToLetGo(path, saved);
  if (!stable) {
    if (!isIncomplete(stable.error())) {
      restoreRow();
      return reportReadFailure(path, stable.error());
    }
    setFileStatus(path, FileStatus::WaitingSave, kSaveInProgress);
    addLog("info", waitingLine(path));
    return {};
  }
  const std::string& hash = stable->read.hash;
  Result<ParsedSavedVariables>& parsed = stable->read.parsed;
  if (known.matches(hash)) {
    showUnchanged(path, known, hash, parsed);
    restoreRow();
    return {};
  }
  if (!parsed) return reportUnreadable(path, hash, parsed.error());
  write([&](Guarded& g) { g.files.forgetUnreadable(path); });
  return uploadAndCommit(ctx, path, hash, *parsed, stable->info, forceFull, cfg);
}

// The game holds the file without sharing it while it saves: no failure of the cycle (so no
// back-off), and the file is read at the next poll, or whole at the next write the folder watch
// sees, as a save it saw already would have been.
Status Watcher::waitForGameToLetGo(const std::string& path, bool saved) {
  const bool already = write([&](Guarded& g) {
    if (saved) g.savedFiles.insert(path);
    const WatchedFileInfo* row = g.files.row(path);
    const bool was = row && row->Status == FileStatus::WaitingSave;
    g.files.setStatus(path, FileStatus::WaitingSave, kSaveInProgress);
    return was;
  });
  if (!already) addLog("info", waitingLine(path));
  return {};
}

Watcher::KnownHashes Watcher::knownHashes(const std::string& path, bool forceFull) const {
  return read([&](const Guarded& g) {
    return KnownHashes{forceFull ? std::string() : g.committed.storedHash(path),
                       g.files.shownHash(path)};
  });
}

// The common case on every tick, an unchanged file whose row already shows it, is hashed in
// pieces and never held whole. A row still to fill (after a restart) needs the records as
// well, so that file is hashed and parsed in one pass, unless no row is shown. With no stored
// hash to match (or a forced pass) no hash is needed yet: the file need only prove readable.
Result<Watcher::FirstLook> Watcher::firstLook(const std::string& path, const KnownHashes& known,
                                              bool mayTrustLook) {
  FirstLook look;
  if (known.stored.empty()) {
    if (auto readable = checkFileReadable(path, kMaxSavedVariablesBytes); !readable)
      return fail(readable.error());
    return look;
  }
  if (known.shown == known.stored || !ShowsRows) {
    auto hashed = hashUnlessLookKept(path, mayTrustLook);
    if (!hashed) return fail(hashed.error());
    look.hash = std::move(*hashed);
    return look;
  }
  auto read = readSavedVariables(path, kMaxSavedVariablesBytes);
  if (!read) return fail(read.error());
  look.hash = std::move(read->hash);
  look.parsed = std::move(read->parsed);
  return look;
}

// An unchanged file still fills its row once after a restart, without an upload.
void Watcher::showUnchanged(const std::string& path, const KnownHashes& known,
                            const std::string& hash, const Result<ParsedSavedVariables>& parsed) {
  if (known.shown == hash) return;
  if (parsed) updateFileMetadata(path, shownParseOf(hash, *parsed), FileStatus::Synced, false);
}

Status Watcher::reportReadFailure(const std::string& path, const Error& err) {
  if (!isNoPermission(err)) return fail(err);
  const std::string line = cat(deniedFinding({path}), " It is read again at the next check.");
  const bool newly = write([&](Guarded& g) { return g.files.setNoPermission(path, line); });
  if (newly) addLog("error", line);
  return fail(err);
}

// A save in progress is waited for; the same faulty content for two minutes is no save. A
// file without the add-on's table is no error for the cycle; any other fault is.
Status Watcher::reportUnreadable(const std::string& path, const std::string& hash,
                                 const Error& err) {
  const std::string fileName = nativepath::base(path);
  if (isIncomplete(err)) {
    const std::string fault = describeFault(err);
    const std::int64_t now = nowUnix();
    const FileTable::UnreadableVerdict verdict =
        write([&](Guarded& g) { return g.files.noteUnreadable(path, hash, now); });
    if (verdict.damaged) {
      write([&](Guarded& g) {
        g.files.setStatus(path, FileStatus::Error,
                          cat("This file looks damaged: ", fault,
                              ". It has stayed the same for two minutes, so WoW is not writing "
                              "it; it is read again once WoW saves it anew (/reload or logout)."));
        g.files.setFault(path, fault, true);
      });
      if (verdict.firstDamaged) {
        addLog("error", cat(fileName, " looks damaged: ", fault,
                            " \u2014 it is read again once WoW saves it anew."));
      }
      return {};
    }
    write([&](Guarded& g) {
      g.files.setStatus(path, FileStatus::WaitingSave,
                        "Waiting for WoW to finish writing SavedVariables\u2026");
      g.files.setFault(path, fault, false);
    });
    if (verdict.newContent) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(PollInterval).count();
      addLog("info", cat(fileName, " is still being written by WoW \u2014 will retry cleanly in ",
                         secs, "s."));
    }
    return {};
  }
  if (isMissingTable(err)) {
    write([&](Guarded& g) {
      g.files.forgetUnreadable(path);
      g.files.setStatus(path, FileStatus::Error,
                        "No Grimtally SavedVariables table found in file.");
    });
    return {};
  }
  const std::string fault = describeFault(err);
  write([&](Guarded& g) {
    g.files.forgetUnreadable(path);
    g.files.setStatus(path, FileStatus::Error, err.text());
    g.files.setFault(path, fault, false);
  });
  addLog("error", cat("Parse error in ", fileName, ": ", err.text()));
  return fail(err);
}

// The upload works on a copy of the committed state and commits what the service accepted;
// only a whole success stores the file's hash, so a failure leaves the file to go again.
Status Watcher::uploadAndCommit(const Context& ctx, const std::string& path,
                                const std::string& hash, ParsedSavedVariables& parsed,
                                const FileInfo& look, bool forceFull, const Config& cfg) {
  const ShownParse shown = shownParseOf(hash, parsed);
  updateFileMetadata(path, shown, FileStatus::Syncing, false);
  const std::shared_ptr<const SyncClient> client = write([&](Guarded& g) {
    g.files.setLook(path, look);
    return g.client;
  });
  SyncState working = workingState();

  // A long upload shows on the row which batch is on its way.
  auto showBatch = [this, &path](std::string_view, std::int64_t batch, std::int64_t batches) {
    write([&](Guarded& g) { g.files.setBatch(path, batch, batches); });
  };
  // Until the whole file has gone up it has no stored hash: some of the service's records may
  // already be this content's, so even going back to the content stored last is a change.
  working.FileHashes.erase(path);
  // Before records go out, state.json learns that they are on their way. A failed save only
  // costs that knowledge if the process dies in the pass; the commit's save reports it.
  auto saveUnconfirmed = [this](const SyncState& s) { (void)SaveState(DataDir, s); };
  Result<SyncRunOutcome> outcome =
      hooks.syncParsed
          ? hooks.syncParsed(ctx, parsed, working, cfg.GuildOverride, cfg.FactionOverride,
                             forceFull)
          : client->SyncParsed(ctx, &parsed, working, cfg.GuildOverride, cfg.FactionOverride,
                               forceFull, showBatch, saveUnconfirmed);
  showBatch("", 0, 0);
  const std::string label = friendlySourceLabel(path);
  if (!outcome) {
    // What the service took before the failure is committed, the file's hash is not: the
    // next pass sends the rest, and again whatever went out without an answer.
    saveCommittedState(std::move(working));
    // A pass cut short (a new path, the service stopping) is no failed upload: the row waits
    // for the next pass as it was.
    if (outcome.error().kind() == ErrorKind::Cancelled && ctx.done()) {
      write([&](Guarded& g) { g.files.setStatus(path, FileStatus::Pending, ""); });
      return fail(outcome.error());
    }
    setFileStatus(path, FileStatus::Error, outcome.error().text());
    addLog("error", cat("Sync failed for ", label, ": ", outcome.error().text(),
                        " (will retry automatically)"));
    return fail(outcome.error());
  }

  working.FileHashes[path] = hash;
  working.LastSyncAt = nowUnix();
  working.LastSyncSummary = buildSyncSummary(label, *outcome);
  const std::string summary = working.LastSyncSummary;
  saveCommittedState(std::move(working));

  updateFileMetadata(path, shown, FileStatus::Synced, true);
  addLog("ok", summary);
  return {};
}

// The packed state is unpacked without the lock: nobody changes it.
SyncState Watcher::workingState() const {
  return read([](const Guarded& g) { return g.committed.packed(); }).unpack();
}

// The copy is saved whole, then packed before the lock is taken for the commit.
void Watcher::saveCommittedState(SyncState working) {
  const Status saved = SaveState(DataDir, working);
  PackedState next = PackedState::pack(std::move(working));
  const std::string stateFile = stateFilePath(DataDir);
  const std::int64_t at = nowUnix();
  write([&](Guarded& g) {
    g.committed.commit(std::move(next));
    if (auto line = g.committed.noteSave(saved, stateFile))
      g.log.add(at, line->level, line->message);
  });
}

Result<std::string> Watcher::hashUnlessLookKept(const std::string& path, bool mayTrustLook) {
  const TimePoint startedAt = clockNow();
  auto before = lookAt(path);
  auto known = hashedLooks_.find(path);
  if (mayTrustLook && before && known != hashedLooks_.end() &&
      known->second.vouchesFor(*before, startedAt)) {
    return known->second.hash;
  }
  auto hashed = sha256FileHex(path, kMaxSavedVariablesBytes);
  if (!hashed) return hashed;
  // Only a look that held across the whole read names the content that was hashed.
  if (auto after = lookAt(path); before && after && sameIdentity(*before, *after)) {
    hashedLooks_[path] = HashedLook{*before, startedAt, *hashed};
  } else {
    hashedLooks_.erase(path);
  }
  return hashed;
}

Result<Watcher::StableRead> Watcher::waitForStableFile(const Context& ctx,
                                                       const std::string& path) {
  auto look = lookAt(path);
  if (!look) return fail(look.error());
  FileInfo last = *look;
  for (int round = 0; round < kStabilityRounds; ++round) {
    if (auto slept = ctx.sleepFor(StabilityWindow); !slept) return fail(slept.error());
    auto again = lookAt(path);
    if (!again) return fail(again.error());
    const bool stable = sameLook(*again, last);
    last = *again;
    if (stable) break;
  }
  auto read = readSavedVariables(path, kMaxSavedVariablesBytes);
  if (!read) return fail(read.error());
  if (auto after = lookAt(path); after && !sameLook(*after, last)) {
    return fail(errIncompleteSavedVariables());
  }
  return StableRead{std::move(*read), last};
}

void Watcher::setFileStatus(const std::string& path, FileStatus status,
                            std::string_view lastError) {
  write([&](Guarded& g) { g.files.setStatus(path, status, lastError); });
}

void Watcher::updateFileMetadata(const std::string& path, ShownParse shown, FileStatus status,
                                 bool justUploaded) {
  const std::int64_t now = justUploaded ? nowUnix() : 0;
  write([&](Guarded& g) {
    const std::int64_t syncedAt = justUploaded ? now : g.committed.state().LastSyncAt;
    g.files.showParse(path, std::move(shown), status, syncedAt, justUploaded);
  });
}

}  // namespace grimtally
