#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/text.h"
#include "support/run_program.h"
#include "support/standin.h"
#include "support/temp_tree.h"
#include "support/two_guilds.h"
#include "support/unprivileged.h"
#include "watcher/save_watch.h"
#include "watcher/watcher.h"

namespace grimtally {
namespace {

using testing::TempTree;
using namespace std::chrono_literals;

// Builds the Lua text of one account with a single player. The rows differ in their times only,
// which count up from 1700000000, so two texts have the same size when their guild names are
// equally long and their row counts equal. `extra` goes in just before the root table closes.
std::string savedVariables(std::string_view guild, int matches, std::string_view extra = "") {
  std::string rows;
  for (int i = 0; i < matches; ++i) {
    rows += "      { [\"owner\"] = \"Ana\", [\"bracket\"] = 19, [\"bg\"] = \"wsg\", [\"t\"] = " +
            std::to_string(1700000000 + i) + " },\n";
  }
  return "\nGrimtallyDB = {\n  [\"homeGuild\"] = \"" + std::string(guild) +
         "\",\n  [\"homeFaction\"] = \"Alliance\",\n  [\"records\"] = {\n    [\"Ana\"] = {\n" +
         rows + "    },\n  },\n" + std::string(extra) + "}\n";
}

// Stands in for the service: records what each upload carried and answers as scripted.
struct FakeUpload {
  struct Call {
    std::vector<std::string> guilds;
    bool forceFull = false;
    StringMap knownDigests;  // what the upload was told was sent before
  };
  using FailRule = std::function<std::optional<Error>(const ParsedSavedVariables&)>;
  // Also guards `calls`, which a running loop extends while the test thread counts.
  std::mutex m;
  std::vector<Call> calls;
  FailRule failWith;  // guarded by m: tests change it while a loop runs

  // A rule that returns an error makes uploads fail; passing nullptr lets them succeed again.
  void setFail(FailRule rule) {
    std::lock_guard lock(m);
    failWith = std::move(rule);
  }

  // Like the sync client, it gives back the records of every partition it took.
  Result<SyncRunOutcome> operator()(ParsedSavedVariables& parsed, SyncState& state,
                                    bool forceFull) {
    Call call;
    call.forceFull = forceFull;
    call.knownDigests = state.MatchDigests;
    {
      // A failure at the first batch: nothing was accepted.
      std::lock_guard lock(m);
      if (failWith) {
        if (auto err = failWith(parsed)) {
          calls.push_back(call);
          return fail(*err);
        }
      }
    }
    SyncRunOutcome o;
    for (auto& p : parsed.Partitions) {
      if (!p.hasRecords()) continue;
      call.guilds.push_back(p.HomeGuild);
      SyncPartitionOutcome po;
      po.GuildName = p.HomeGuild;
      po.MatchesSent = static_cast<std::int64_t>(p.Matches.size());
      o.TotalMatchesSent += po.MatchesSent;
      o.Partitions.push_back(po);
      state.MatchDigests["digest:" + p.HomeGuild] = "x";
      p.releaseRecords();
    }
    o.TotalRowsChanged = o.TotalMatchesSent;
    std::lock_guard lock(m);
    calls.push_back(call);
    return o;
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return calls.size();
  }
};

struct Harness {
  TempTree tree;
  std::string gameDir = tree.mkdir("WoW/_forever_");
  std::string dataDir = tree.mkdir("data");
  std::atomic<std::int64_t> now = 1'700'000'000;  // a running loop reads it
  FakeUpload upload;
  std::shared_ptr<Watcher> w;
  // Off: the watcher sees the files as a file system that keeps no change time shows them
  // (FAT, many network shares), so only size, modification time and identity tell.
  bool changeTimes = true;

  explicit Harness(SyncState state = {}, Config cfg = {}) {
    if (cfg.CustomWoWPath.empty()) cfg.CustomWoWPath = gameDir;
    start(std::move(state), std::move(cfg));
  }
  void start(SyncState state, Config cfg) {
    w = NewWatcher(dataDir, std::move(state), nullptr, std::move(cfg));
    w->StabilityWindow = 1ms;
    w->hooks.now = [this] { return now.load(); };
    w->hooks.syncParsed = [this](const Context&, ParsedSavedVariables& p, SyncState& s,
                                 std::string_view, std::string_view,
                                 bool forceFull) { return upload(p, s, forceFull); };
    if (!changeTimes) {
      w->hooks.lookAt = [](const std::string& path) {
        auto look = statFile(path);
        if (look) look->changeTimeNs = 0;
        return look;
      };
    }
  }
  // A new process on the same data directory and game folder.
  void restart() {
    Config cfg;
    cfg.CustomWoWPath = gameDir;
    start(LoadState(dataDir), cfg);
  }
  std::string account(std::string_view name, std::string_view content) {
    return tree.write(
        "WoW/_forever_/WTF/Account/" + std::string(name) + "/SavedVariables/Grimtally.lua",
        content);
  }
  Status cycle(bool forceFull = false, bool manual = false) {
    return w->SyncCycle(Context::background(), forceFull, manual);
  }
  std::optional<WatchedFileInfo> rowOf(const std::string& path) {
    for (auto& f : w->GetStatus().Files) {
      if (f.Path == path) return f;
    }
    return std::nullopt;
  }
  // The log, newest first; without the line that names each file as it is first found,
  // unless asked for (most tests are about what comes after it).
  std::vector<std::string> logLines(bool withFound = false) {
    std::vector<std::string> out;
    for (const auto& e : w->GetStatus().Log) {
      if (!withFound && e.Level == "info" && e.Message.starts_with("Found ")) continue;
      out.push_back(e.Level + " " + e.Message);
    }
    return out;
  }
  bool logged(const std::string& line) {
    for (const auto& l : logLines()) {
      if (l == line) return true;
    }
    return false;
  }
  // The back-off of one failing upload, with nothing left to find in the game folder after.
  void failOnce() {
    const std::string file = account("FAILS", savedVariables("Alpha", 1));
    upload.setFail([](const ParsedSavedVariables&) { return Error("HTTP 500: down"); });
    EXPECT_FALSE(cycle());
    upload.setFail(nullptr);
    std::filesystem::remove(file);
    EXPECT_EQ(w->GetStatus().NextRetryAt, now + 10);
  }
  // The cycles asked for and still waiting in the queue: the loop runs them, then the one
  // asked for here, whose answer comes after them all. Each is a manual cycle, and one that
  // finds no file warns once.
  std::size_t waitingCycles() {
    auto warnings = [&] {
      std::size_t n = 0;
      for (const auto& l : logLines()) n += l.starts_with("warn No WoW Forever SavedVariables");
      return n;
    };
    const std::size_t before = warnings();
    w->PollInterval = std::chrono::hours(1);
    Context ctx = Context::withCancel(Context::background());
    std::thread loop([&] { w->Run(ctx); });
    EXPECT_TRUE(w->TriggerSync(Context::background(), false));
    ctx.cancel();
    loop.join();
    return warnings() - before - 1;
  }
};

TEST(PollInterval, FromConfig) {
  // Values below two seconds, including zero and negative ones, fall back to five seconds; 2 and 7
  // are taken as they are.
  const std::pair<std::int64_t, std::chrono::milliseconds> cases[] = {
      {1, 5s}, {2, 2s}, {0, 5s}, {-3, 5s}, {7, 7s}};
  for (const auto& [sec, want] : cases) {
    Config cfg;
    cfg.PollIntervalSec = sec;
    EXPECT_EQ(NewWatcher("", {}, nullptr, cfg)->PollInterval, want) << sec;
  }
}

TEST(Backoff, DelayDoublesFromTenSecondsUpToFiveMinutes) {
  // The delay is 10 s doubled for each further failure: the fifth gives 160 s, and the sixth would
  // give 320 s and is held at 300 s. The count of 1000 shows that the doubling does not overflow.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 10},  {2, 20},  {3, 40},  {4, 80},
                                                         {5, 160}, {6, 300}, {7, 300}, {1000, 300}};
  for (const auto& [errs, want] : cases) EXPECT_EQ(backoffDelay(errs).count(), want) << errs;
}

TEST(Backoff, FailedCyclesDelayAutomaticCyclesOnly) {
  Harness h;
  h.account("A", savedVariables("Iron Wolves", 2));
  h.upload.setFail([](const ParsedSavedVariables&) { return Error("HTTP 500: down"); });

  ASSERT_FALSE(h.cycle());
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, h.now + 10);
  EXPECT_EQ(h.w->GetStatus().State, "retrying");
  EXPECT_EQ(h.w->GetStatus().LastError, "HTTP 500: down");

  // Within the pause an automatic cycle does nothing at all, not even discovery.
  const std::string later = h.account("B", savedVariables("Ash", 1));
  h.now += 9;
  EXPECT_TRUE(h.cycle());
  EXPECT_FALSE(h.rowOf(later));
  EXPECT_EQ(h.upload.count(), 1u);

  // Manual and forced cycles run at once, and each failure lengthens the pause.
  EXPECT_FALSE(h.cycle(false, true));
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, h.now + 20);
  EXPECT_FALSE(h.cycle(true, false));
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, h.now + 40);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(h.cycle(false, true));
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, h.now + 160);
  EXPECT_FALSE(h.cycle(false, true));
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, h.now + 300) << "the sixth failure in a row";
  EXPECT_FALSE(h.cycle(false, true));
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, h.now + 300);

  // Once the pause is over an automatic cycle runs; success clears everything.
  h.upload.setFail(nullptr);
  h.now += 300;
  EXPECT_TRUE(h.cycle());
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, 0);
  EXPECT_EQ(h.w->GetStatus().State, "watching");
  EXPECT_EQ(h.w->GetStatus().LastError, "");
  // The count starts again: the next failure pauses for 10 seconds.
  h.account("A", savedVariables("Iron Wolves", 3));
  h.upload.setFail([](const ParsedSavedVariables&) { return Error("HTTP 500: down"); });
  EXPECT_FALSE(h.cycle(false, true));
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, h.now + 10);
}

TEST(Pipeline, UploadCommitsAndSavesThenUnchangedFileSendsNothing) {
  Harness h;
  const std::string content = savedVariables("Iron Wolves", 2);
  const std::string path = h.account("MAIN", content);

  ASSERT_TRUE(h.cycle());
  ASSERT_EQ(h.upload.count(), 1u);
  const SyncState committed = LoadState(h.dataDir);
  EXPECT_EQ(committed.FileHashes.at(path), sha256HexBytes(content));
  EXPECT_EQ(committed.MatchDigests.count("digest:Iron Wolves"), 1u);
  EXPECT_EQ(committed.LastSyncAt, h.now);
  EXPECT_EQ(committed.LastSyncSummary,
            "Synced <Iron Wolves>: +2 matches, 0 profiles (2 live updates on grimtally.gg).");
  EXPECT_EQ(h.w->GetStatus().LastSyncSummary, committed.LastSyncSummary);
  EXPECT_EQ(h.w->GetStatus().LastSyncAt, h.now);

  auto row = h.rowOf(path);
  ASSERT_TRUE(row);
  EXPECT_EQ(fileStatusWord(row->Status), "synced");
  EXPECT_EQ(row->DBName, "GrimtallyDB");
  EXPECT_EQ(row->Account, "MAIN");
  EXPECT_EQ(row->LastSyncAt, h.now);
  EXPECT_EQ(row->SizeBytes, static_cast<std::int64_t>(content.size()));
  ASSERT_TRUE(row->Guilds);
  ASSERT_EQ(row->Guilds->size(), 1u);
  EXPECT_EQ(row->Guilds->at(0).Name, "Iron Wolves");
  EXPECT_EQ(row->Guilds->at(0).Faction, "A");
  EXPECT_EQ(row->Guilds->at(0).Matches, 2);
  EXPECT_EQ(row->Guilds->at(0).Players, 1);
  EXPECT_TRUE(h.logged("ok " + committed.LastSyncSummary));
  EXPECT_FALSE(h.w->GetStatus().State == "syncing");

  // Unchanged: nothing is sent; only a manual cycle says so.
  ASSERT_TRUE(h.cycle());
  EXPECT_FALSE(h.logged("ok <Iron Wolves> is already up to date (0 new matches)."));
  ASSERT_TRUE(h.cycle(false, true));
  EXPECT_EQ(h.upload.count(), 1u);
  EXPECT_TRUE(h.logged("ok <Iron Wolves> is already up to date (0 new matches)."));

  // A forced cycle sends it again, flagged as forced.
  ASSERT_TRUE(h.cycle(true, true));
  ASSERT_EQ(h.upload.count(), 2u);
  EXPECT_TRUE(h.upload.calls[1].forceFull);
}

// The row starts empty after a restart, so the file is read and parsed to fill it. Its hash
// matches the saved one, hence no second upload, and the row shows the time of the earlier sync,
// not of this look.
TEST(Pipeline, RestartWithUnchangedFileFillsTheRowWithoutUpload) {
  Harness h;
  const std::string path = h.account("MAIN", savedVariables("Iron Wolves", 3));
  ASSERT_TRUE(h.cycle());
  const std::int64_t syncedAt = h.now;

  h.now += 1000;
  h.restart();
  ASSERT_TRUE(h.cycle());
  EXPECT_EQ(h.upload.count(), 1u);
  auto row = h.rowOf(path);
  ASSERT_TRUE(row);
  EXPECT_EQ(fileStatusWord(row->Status), "synced");
  EXPECT_EQ(row->LastSyncAt, syncedAt);
  ASSERT_TRUE(row->Guilds);
  EXPECT_EQ(row->Guilds->at(0).Matches, 3);
}

// A single pass shows no rows, so an unchanged file is hashed and never parsed for one; its
// log line then names the account, as for any file whose row names no guild.
TEST(Pipeline, PassWithoutRowsOnlyHashesAnUnchangedFile) {
  Harness h;
  const std::string path = h.account("MAIN", savedVariables("Iron Wolves", 3));
  ASSERT_TRUE(h.cycle());

  h.restart();
  h.w->ShowsRows = false;
  ASSERT_TRUE(h.cycle(false, true));
  EXPECT_EQ(h.upload.count(), 1u);
  auto row = h.rowOf(path);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Guilds);
  EXPECT_TRUE(row->DBName.empty());
  EXPECT_TRUE(h.logged("ok Account MAIN is already up to date (0 new matches)."));
}

// After a restart the row is empty, so the first look reads the file whole; a file that
// changed meanwhile must still go the whole way and commit its new hash.
TEST(Pipeline, RestartWithChangedFileUploadsIt) {
  Harness h;
  const std::string path = h.account("MAIN", savedVariables("Iron Wolves", 3));
  ASSERT_TRUE(h.cycle());

  const std::string changed = savedVariables("Iron Wolves", 5);
  h.account("MAIN", changed);
  h.now += 1000;
  h.restart();
  ASSERT_TRUE(h.cycle());
  EXPECT_EQ(h.upload.count(), 2u);
  EXPECT_EQ(LoadState(h.dataDir).FileHashes.at(path), sha256HexBytes(changed));
  auto row = h.rowOf(path);
  ASSERT_TRUE(row);
  EXPECT_EQ(fileStatusWord(row->Status), "synced");
  EXPECT_EQ(row->LastSyncAt, h.now);
  ASSERT_TRUE(row->Guilds);
  EXPECT_EQ(row->Guilds->at(0).Matches, 5);
}

// The unchanged check trusts a file whose look has not moved since its last full hash. These
// tests change a file's content behind a look kept the same, so an upload shows a read. No
// writer can keep the change time, so most of them look as a file system without one does.
struct LookedAt {
  Harness h;
  std::string file;

  // Synced, then found unchanged by a full hash at the harness's time, the file last written
  // `writtenAgo` seconds before that.
  explicit LookedAt(std::int64_t writtenAgo = 10, bool changeTimes = false) {
    if (!changeTimes) {
      h.changeTimes = false;
      h.restart();
    } else {
      // The harness's clock runs ahead of the real one, which sets the change time, so that
      // the file was last written `writtenAgo` seconds (or a little more) before the hash.
      const auto real = std::chrono::system_clock::now().time_since_epoch();
      h.now = std::chrono::duration_cast<std::chrono::seconds>(real).count() + 2 + writtenAgo;
    }
    file = h.account("A", savedVariables("Alpha", 2));
    setModTime(file, h.now - writtenAgo);
    EXPECT_TRUE(h.cycle());
    EXPECT_TRUE(h.cycle());
    EXPECT_EQ(h.upload.count(), std::size_t{1});
  }
  static void setModTime(const std::string& path, std::int64_t unixSeconds) {
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(
                  std::chrono::sys_seconds(std::chrono::seconds(unixSeconds))));
  }
  std::int64_t modTime() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(std::filesystem::last_write_time(file))
                   .time_since_epoch())
        .count();
  }
  // Other content of the same size in the same file, its modification time put back.
  void rewriteKeepingTheLook() {
    const std::int64_t mtime = modTime();
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out)
        << savedVariables("Bravo", 2);
    setModTime(file, mtime);
  }
  bool readAgain() { return h.upload.count() > 1; }
};

TEST(UnchangedByLook, EveryPartOfTheLookCounts) {
  // A name beginning with "the " marks a change that must cause a read; the loop below derives its
  // expectation from that. The first case is the control: changed content with the same look stays
  // unnoticed.
  const std::pair<const char*, std::function<void(LookedAt&)>> cases[] = {
      {"nothing: the content changed behind the same look", [](LookedAt&) {}},
      {"the size",
       [](LookedAt& f) {
         const std::int64_t mtime = f.modTime();
         // One more byte, with the time put back, so the size alone gives the change away.
         std::ofstream(f.file, std::ios::binary | std::ios::app) << "\n";
         LookedAt::setModTime(f.file, mtime);
       }},
      {"the modification time", [](LookedAt& f) { LookedAt::setModTime(f.file, f.modTime() + 1); }},
      {"the file: another one of the same size and time in its place",
       [](LookedAt& f) {
         const std::int64_t mtime = f.modTime();
         // The old file lives on under another name, so the new one cannot reuse its number.
         std::filesystem::create_hard_link(f.file, f.file + ".old");
         std::filesystem::remove(f.file);
         std::ofstream(f.file, std::ios::binary) << savedVariables("Bravo", 2);
         LookedAt::setModTime(f.file, mtime);
       }},
      {"the file: a copy of the same size and time renamed over it",
       [](LookedAt& f) {
         const std::int64_t mtime = f.modTime();
         // The copy is complete and has the old time before it takes the name, so it differs from
         // the old file in its identity only.
         std::ofstream(f.file + ".tmp", std::ios::binary) << savedVariables("Bravo", 2);
         LookedAt::setModTime(f.file + ".tmp", mtime);
         std::filesystem::rename(f.file + ".tmp", f.file);
       }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    LookedAt f;
    // The content is changed in each case first. The upload then tells whether the one altered
    // part of the look was enough to have the file read.
    f.rewriteKeepingTheLook();
    change(f);
    ASSERT_TRUE(f.h.cycle());
    EXPECT_EQ(f.readAgain(), std::string_view(what).starts_with("the "));
  }
}

TEST(UnchangedByLook, FileWrittenWithinTwoSecondsOfItsHashIsReadEveryCycle) {
  // A file that was fresh when hashed could be written again without its time showing it, where
  // times are coarse. Ages of one and two seconds are therefore not trusted, and three seconds
  // are.
  const std::pair<std::int64_t, bool> cases[] = {{1, true}, {2, true}, {3, false}};
  for (const auto& [writtenAgo, read] : cases) {
    SCOPED_TRACE(writtenAgo);
    LookedAt f(writtenAgo);
    f.rewriteKeepingTheLook();
    ASSERT_TRUE(f.h.cycle());
    EXPECT_EQ(f.readAgain(), read);
  }
}

// A rewrite in place that keeps the size and puts the modification time back still moves the
// change time, which no writer can set back: read at once, whenever the rewrite came.
TEST(UnchangedByLook, ChangeTimeShowsARewriteThatPutTheModificationTimeBack) {
  for (std::int64_t writtenAgo : {1, 10}) {
    SCOPED_TRACE(writtenAgo);
    LookedAt f(writtenAgo, true);
    f.rewriteKeepingTheLook();
    ASSERT_TRUE(f.h.cycle());
    EXPECT_TRUE(f.readAgain());
  }
  // Untouched, the same file is still taken as unchanged without a read.
  LookedAt f(10, true);
  f.h.w->hooks.lookAt = [&](const std::string& path) {
    auto look = statFile(path);
    if (look) look->changeTimeNs = f.h.now * 1'000'000'000 - 10'000'000'000;
    return look;
  };
  ASSERT_TRUE(f.h.cycle());
  f.rewriteKeepingTheLook();
  ASSERT_TRUE(f.h.cycle());
  EXPECT_FALSE(f.readAgain());
}

TEST(UnchangedByLook, FileIsReadAtLeastOnceAMinute) {
  LookedAt f;
  f.rewriteKeepingTheLook();
  // A trusted look holds for less than a minute after the full hash: at 59 s the change is still
  // missed, and at 60 s the file is read.
  f.h.now += 59;
  ASSERT_TRUE(f.h.cycle());
  EXPECT_FALSE(f.readAgain());
  f.h.now += 1;
  ASSERT_TRUE(f.h.cycle());
  EXPECT_TRUE(f.readAgain());
}

TEST(UnchangedByLook, PeopleForcedPassesAndRestartsAlwaysRead) {
  // In these three situations the saved look must not decide: a person asked, everything is to be
  // sent again, or the watcher has no look from its own run yet.
  const std::pair<const char*, std::function<Status(LookedAt&)>> cases[] = {
      {"Sync Now (and a single pass)", [](LookedAt& f) { return f.h.cycle(false, true); }},
      {"Full Re-Sync", [](LookedAt& f) { return f.h.cycle(true, true); }},
      {"the first cycle after a start",
       [](LookedAt& f) {
         f.h.restart();
         return f.h.cycle();
       }},
  };
  for (const auto& [who, cycle] : cases) {
    SCOPED_TRACE(who);
    LookedAt f;
    f.rewriteKeepingTheLook();
    ASSERT_TRUE(cycle(f));
    EXPECT_TRUE(f.readAgain());
  }
}

TEST(Pipeline, FailedUploadStoresNoFileHash) {
  Harness h;
  const std::string path = h.account("MAIN", savedVariables("Iron Wolves", 2));
  h.upload.setFail([](const ParsedSavedVariables&) {
    return Error("sync Iron Wolves (A) batch 1/1 failed: HTTP 400: bad");
  });
  auto st = h.cycle();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sync Iron Wolves (A) batch 1/1 failed: HTTP 400: bad");
  EXPECT_EQ(LoadState(h.dataDir).FileHashes.count(path), 0u);
  EXPECT_EQ(h.w->GetStatus().LastSyncAt, 0);
  auto row = h.rowOf(path);
  ASSERT_TRUE(row);
  EXPECT_EQ(fileStatusWord(row->Status), "error");
  EXPECT_EQ(row->LastError, "sync Iron Wolves (A) batch 1/1 failed: HTTP 400: bad");
  EXPECT_TRUE(
      h.logged("error Sync failed for <Iron Wolves>: sync Iron Wolves (A) batch 1/1 failed: HTTP "
               "400: bad (will retry "
               "automatically)"));

  // The same content is sent again by the next cycle.
  h.upload.setFail(nullptr);
  ASSERT_TRUE(h.cycle(false, true));
  EXPECT_EQ(h.upload.count(), 2u);
  EXPECT_TRUE(h.upload.calls[1].knownDigests.empty()) << "nothing of the failed upload was kept";
  EXPECT_EQ(LoadState(h.dataDir).FileHashes.count(path), 1u);
}

// A, then B with the second batch refused after the first went through, then A again: the
// service ends holding A. What it accepted of B is committed and the file's hash is not, so
// going back to A is a change for both partitions.
TEST(Pipeline, AFileThatGoesBackAfterAPartlyRefusedUploadIsSentBack) {
  testing::Standin svc;
  ASSERT_TRUE(svc.ok());
  Harness h;
  auto client = NewSyncClient(svc.url(), "");
  client->MaxAttempts = 1;
  Config cfg;
  cfg.CustomWoWPath = h.gameDir;
  h.w = NewWatcher(h.dataDir, {}, client, cfg);
  h.w->StabilityWindow = 1ms;
  h.w->hooks.now = [&h] { return h.now.load(); };

  const std::string path = h.account("MAIN", testing::twoGuildsFile(1));
  ASSERT_TRUE(h.cycle());
  ASSERT_EQ(testing::heldDamage(svc),
            (std::map<std::string, std::int64_t>{{"Alpha|Ana", 1}, {"Beta|Bo", 1}}));

  h.account("MAIN", testing::twoGuildsFile(2));
  svc.script(R"([{}, {"status":400,"body":"no"}])");
  ASSERT_FALSE(h.cycle());
  ASSERT_EQ(testing::heldDamage(svc),
            (std::map<std::string, std::int64_t>{{"Alpha|Ana", 2}, {"Beta|Bo", 1}}));
  EXPECT_EQ(LoadState(h.dataDir).FileHashes.count(path), 0u);

  h.account("MAIN", testing::twoGuildsFile(1));
  h.now += 10;  // past the back-off
  ASSERT_TRUE(h.cycle()) << h.w->GetStatus().LastError;
  EXPECT_EQ(testing::heldDamage(svc),
            (std::map<std::string, std::int64_t>{{"Alpha|Ana", 1}, {"Beta|Bo", 1}}));
  const SyncState st = LoadState(h.dataDir);
  EXPECT_EQ(st.FileHashes.count(path), 1u);
  for (const auto& [k, d] : st.MatchDigests) EXPECT_NE(d, kUnconfirmedDigest) << k;
}

// Only a final refusal of the key itself is explained as one; the state stays "retrying".
// state.json as a folder makes every save fail whoever runs the program (a read-only folder
// would not stop root); the upload stands and the user is told.
TEST(Pipeline, FailedSaveOfTheStateIsWarnedAndShownUntilASaveWorks) {
  Harness h;
  const std::string path = h.account("MAIN", savedVariables("Iron Wolves", 2));
  const std::string stateFile = testing::TempTree::native(h.dataDir + "/state.json");
  std::filesystem::create_directory(stateFile);
  h.tree.write("data/state.json/kept", "a folder that cannot be replaced");

  ASSERT_TRUE(h.cycle()) << "the upload itself succeeded";
  ASSERT_TRUE(h.cycle());
  EXPECT_EQ(h.upload.count(), 1u) << "what was sent stays committed in memory";
  const StatusSnapshot st = h.w->GetStatus();
  const std::string prefix = "Could not save " + stateFile + ": ";
  ASSERT_EQ(st.StateSaveError.rfind(prefix, 0), 0u) << st.StateSaveError;
  EXPECT_GT(st.StateSaveError.size(), prefix.size() + 1) << "the reason is named";
  EXPECT_TRUE(h.logged("warn " + st.StateSaveError));
  EXPECT_NE(encodeStatusJSON(st).find("\"stateSaveError\":"), std::string::npos);

  // Failing again is shown, not logged again.
  h.account("MAIN", savedVariables("Iron Wolves", 3));
  ASSERT_TRUE(h.cycle());
  std::size_t warnings = 0;
  for (const auto& line : h.logLines()) warnings += line.rfind("warn " + prefix, 0) == 0;
  EXPECT_EQ(warnings, 1u);

  std::filesystem::remove_all(stateFile);
  const std::string latest = savedVariables("Iron Wolves", 4);
  h.account("MAIN", latest);
  ASSERT_TRUE(h.cycle());
  EXPECT_EQ(h.w->GetStatus().StateSaveError, "");
  EXPECT_EQ(encodeStatusJSON(h.w->GetStatus()).find("stateSaveError"), std::string::npos);
  EXPECT_TRUE(h.logged("info Saved " + stateFile + " again."));
  const SyncState saved = LoadState(h.dataDir);
  EXPECT_EQ(saved.FileHashes.at(path), sha256HexBytes(latest));
  EXPECT_EQ(saved.LastSyncSummary, h.w->GetStatus().LastSyncSummary);
}

// What this process committed is what its next upload compares against: state.json is read at
// start only, so whatever happens to it meanwhile is not adopted, and the next save puts the
// process's own state back.
TEST(Pipeline, StateFileChangedByOthersWhileRunningIsNotAdopted) {
  const StringMap sentBefore{{"digest:Iron Wolves", "x"}};
  const std::string next = savedVariables("Iron Wolves", 3);
  struct Case {
    std::string name;
    std::function<void(Harness&)> meanwhile;
  };
  const std::vector<Case> cases{
      {"left alone", {}},
      {"emptied", [](Harness& h) { h.tree.write("data/state.json", ""); }},
      {"deleted", [](Harness& h) { std::filesystem::remove(h.dataDir + "/state.json"); }},
      {"one digest edited",
       [](Harness& h) {
         SyncState s = LoadState(h.dataDir);
         s.MatchDigests["digest:Iron Wolves"] = "y";
         ASSERT_TRUE(SaveState(h.dataDir, s));
       }},
      {"replaced by another valid state, one that claims the next content was sent",
       [&](Harness& h) {
         SyncState other;
         other.FileHashes[h.account("MAIN", next)] = sha256HexBytes(next);
         other.MatchDigests = {{"digest:Iron Wolves", "x"}, {"digest:Other", "z"}};
         ASSERT_TRUE(SaveState(h.dataDir, other));
       }},
      {"state.json could not be saved, so only memory has it",
       [](Harness& h) {
         std::filesystem::remove(h.dataDir + "/state.json");
         std::filesystem::create_directory(testing::TempTree::native(h.dataDir + "/state.json"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.account("MAIN", savedVariables("Iron Wolves", 2));
    ASSERT_TRUE(h.cycle());
    if (c.meanwhile) c.meanwhile(h);
    h.account("MAIN", next);
    ASSERT_TRUE(h.cycle());
    ASSERT_EQ(h.upload.count(), 2u) << "the change is sent";
    EXPECT_EQ(h.upload.calls[1].knownDigests, sentBefore);
    if (h.w->GetStatus().StateSaveError.empty()) {
      const SyncState saved = LoadState(h.dataDir);
      EXPECT_EQ(saved.MatchDigests, sentBefore);
      EXPECT_EQ(saved.FileHashes.size(), 1u);
    }
  }

  // A new start reads what is there then.
  Harness h;
  h.account("MAIN", savedVariables("Iron Wolves", 2));
  ASSERT_TRUE(h.cycle());
  h.restart();
  h.account("MAIN", next);
  ASSERT_TRUE(h.cycle());
  ASSERT_EQ(h.upload.count(), 2u);
  EXPECT_EQ(h.upload.calls[1].knownDigests, sentBefore);
}

// One giant value in a file must not fill the page, the log or an error line; the upload
// still carries it whole.
TEST(Pipeline, ALongGuildNameIsShownShortEverywhere) {
  Harness h;
  std::string guild;
  while (guild.size() < 1000) guild += "Z\u00e9d ";
  guild += "end";
  ASSERT_LE(guild.size(), 1024u) << "within the bound of a name the game could write";
  const std::string path = h.account("MAIN", savedVariables(guild, 2));
  ASSERT_TRUE(h.cycle());
  ASSERT_EQ(h.upload.count(), 1u);
  EXPECT_TRUE(h.upload.calls[0].guilds == std::vector<std::string>{guild})
      << "the upload carries the whole name";

  auto cutFromGuild = [&](const std::string& shown, std::size_t limit) {
    SCOPED_TRACE(shown.substr(0, 40));
    EXPECT_LE(shown.size(), limit + 3);
    ASSERT_TRUE(shown.ends_with("..."));
    const std::string kept = shown.substr(0, shown.size() - 3);
    EXPECT_EQ(guild.compare(0, kept.size(), kept), 0);
    EXPECT_NE(static_cast<unsigned char>(guild[kept.size()]) & 0xC0, 0x80) << "cut in a character";
  };
  StatusSnapshot st = h.w->GetStatus();
  ASSERT_EQ(st.Guilds.size(), 1u);
  cutFromGuild(st.Guilds[0].Name, kShownNameBytes);
  cutFromGuild(st.Files.at(0).Guilds->at(0).Name, kShownNameBytes);
  EXPECT_LT(st.LastSyncSummary.size(), 1000u) << st.LastSyncSummary.substr(0, 200);
  EXPECT_LT(LoadState(h.dataDir).LastSyncSummary.size(), 1000u);
  for (const auto& e : st.Log) EXPECT_LE(e.Message.size(), kLogMessageBytes + 3);
  EXPECT_LT(encodeStatusJSON(st).size(), 64u * 1024);

  // An error that carries a name of any length is shown short too.
  std::string giant;
  while (giant.size() < 2'000'000) giant += "Z\u00e9d ";
  h.upload.setFail([&](const ParsedSavedVariables&) {
    return Error("sync " + giant + " (A) batch 1/1 failed: HTTP 400: bad", ErrorKind::NonRetryable,
                 400);
  });
  h.account("MAIN", savedVariables(guild, 3));
  auto failed = h.cycle();
  ASSERT_FALSE(failed);
  EXPECT_LE(failed.error().text().size(), kShownErrorBytes + 3);
  EXPECT_TRUE(isNonRetryable(failed.error())) << "the error keeps its kind";
  st = h.w->GetStatus();
  EXPECT_EQ(st.LastError, failed.error().text());
  EXPECT_LE(st.Files.at(0).LastError.size(), kShownErrorBytes + 3);
  for (const auto& e : st.Log) EXPECT_LE(e.Message.size(), kLogMessageBytes + 3);
  EXPECT_LT(encodeStatusJSON(st).size(), 64u * 1024);
}

// A name longer than any the game writes leaves its partition out whole; the rest of the file
// goes up, and the row says what looks damaged, naming the field.
TEST(Pipeline, ANameNoGameWritesLeavesItsPartitionOut) {
  struct Case {
    std::string name;
    std::string text;
    std::string field;
  };
  const std::string huge(2000, 'G');
  const std::string other =
      "  [\"byGuild\"] = { [\"Fine\"] = { [\"records\"] = { [\"Bo\"] = { "
      "{ [\"owner\"] = \"Bo\", [\"bracket\"] = 19, [\"bg\"] = \"wsg\", [\"t\"] = 1 } } } } },\n";
  const std::vector<Case> cases = {
      {"root homeGuild", savedVariables(huge, 2, other), "homeGuild"},
      {"byGuild key",
       savedVariables("Home", 2,
                      other.substr(0, other.size() - 4) + ", [\"" + huge +
                          "\"] = { [\"records\"] = { [\"Cy\"] = { { [\"owner\"] = \"Cy\", "
                          "[\"bracket\"] = 19, [\"bg\"] = \"wsg\", [\"t\"] = 2 } } } } },\n"),
       "byGuild"},
      {"owner key",
       "GrimtallyDB = { [\"homeGuild\"] = \"Home\", [\"records\"] = { [\"" + huge +
           "\"] = { { [\"bracket\"] = 19, [\"bg\"] = \"wsg\", [\"t\"] = 3 } } },\n" + other + "}\n",
       "owner name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.account("MAIN", c.text);
    ASSERT_TRUE(h.cycle());
    ASSERT_EQ(h.upload.count(), 1u);
    for (const std::string& g : h.upload.calls[0].guilds) EXPECT_LE(g.size(), 1024u);
    EXPECT_NE(std::find(h.upload.calls[0].guilds.begin(), h.upload.calls[0].guilds.end(), "Fine"),
              h.upload.calls[0].guilds.end())
        << "the other partition still goes up";
    const StatusSnapshot st = h.w->GetStatus();
    const WatchedFileInfo& row = st.Files.at(0);
    EXPECT_TRUE(row.Damaged);
    EXPECT_NE(row.LastError.find("This file looks damaged"), std::string::npos) << row.LastError;
    EXPECT_NE(row.LastError.find(c.field), std::string::npos) << row.LastError;
    EXPECT_LE(row.LastError.size(), kShownErrorBytes + 3);
  }
}

TEST(Cycle, RefusedKeyIsToldApartFromOtherFailures) {
  struct Case {
    const char* name;
    Error err;
    bool keyRefused;
  };
  const Case cases[] = {
      {"401", nonRetryableError(401, "invalid api key").wrap("sync G (A) batch 1/1 failed"), true},
      {"403", nonRetryableError(403, "forbidden").wrap("sync G (A) batch 1/1 failed"), true},
      {"400", nonRetryableError(400, "bad").wrap("sync G (A) batch 1/1 failed"), false},
      {"503 after the retries", Error("server temporarily unavailable (HTTP 503): down"), false},
      {"401 in the text only", Error("HTTP 401 seen in a proxy's page"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.account("MAIN", savedVariables("G", 1));
    h.upload.setFail([&](const ParsedSavedVariables&) { return c.err; });
    ASSERT_FALSE(h.cycle());
    StatusSnapshot s = h.w->GetStatus();
    EXPECT_EQ(s.State, c.keyRefused ? "key_refused" : "retrying");
    EXPECT_EQ(s.KeyRefused, c.keyRefused);
    // A refused key is tried again only after the longest pause: the same key fails the same.
    EXPECT_EQ(s.NextRetryAt, h.now + (c.keyRefused ? 300 : 10));
    h.upload.setFail(nullptr);
    ASSERT_TRUE(h.cycle(false, true));
    EXPECT_FALSE(h.w->GetStatus().KeyRefused);
  }
}

TEST(Pipeline, FilesThatAreNotReadyOrNotOurs) {
  struct Case {
    const char* name;
    std::string content;
    const char* status;
    const char* lastError;
    const char* logLine;  // "" for none
  };
  const std::string full = savedVariables("Iron Wolves", 2);
  const Case cases[] = {
      {"cut off mid-table", full.substr(0, full.size() / 2), "waiting_save",
       "Waiting for WoW to finish writing SavedVariables\u2026",
       "info Grimtally.lua is still being written by WoW \u2014 will retry cleanly in 5s."},
      {"another add-on's file",
       "\nSomeOtherAddonDB = {\n  [\"setting\"] = \"value that is long enough\",\n}\n", "error",
       "No Grimtally SavedVariables table found in file.", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    const std::string path = h.account("MAIN", c.content);
    EXPECT_TRUE(h.cycle(false, true)) << c.name;
    EXPECT_EQ(h.upload.count(), 0u) << c.name;
    auto row = h.rowOf(path);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(fileStatusWord(row->Status), c.status) << c.name;
    EXPECT_EQ(row->LastError, c.lastError) << c.name;
    std::vector<std::string> lines = h.logLines();
    if (*c.logLine) {
      EXPECT_EQ(lines, std::vector<std::string>{c.logLine}) << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
    EXPECT_EQ(h.w->GetStatus().LastError, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(h.dataDir + "/state.json")) << c.name;
  }
}

#ifdef _WIN32
// The game may hold the file without sharing it while it saves. That is a save in progress,
// not a failure: the row waits for it, the cycle does not fail or back off, and the file is
// read as soon as the game lets go. Both before the first upload and on a later save.
TEST(Pipeline, AFileTheGameHoldsWhileSavingIsWaitedFor) {
  for (const bool uploadedBefore : {false, true}) {
    Harness h;
    const std::string path = h.account("MAIN", savedVariables("Iron Wolves", 1));
    if (uploadedBefore) {
      ASSERT_TRUE(h.cycle());
      h.account("MAIN", savedVariables("Iron Wolves", 2));
    }
    const std::size_t uploads = h.upload.count();
    HANDLE game = CreateFileW(
        std::filesystem::path(std::u8string(path.begin(), path.end())).wstring().c_str(),
        GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(game, INVALID_HANDLE_VALUE);
    for (int tick = 0; tick < 2; ++tick) {
      EXPECT_TRUE(h.cycle()) << "a held file fails the cycle";
      const StatusSnapshot st = h.w->GetStatus();
      EXPECT_EQ(st.LastError, "");
      EXPECT_EQ(st.NextRetryAt, 0) << "a held file starts the back-off";
      auto row = h.rowOf(path);
      ASSERT_TRUE(row);
      EXPECT_EQ(fileStatusWord(row->Status), "waiting_save");
      EXPECT_EQ(row->LastError,
                "WoW is still writing SavedVariables \u2014 waiting for save to complete\u2026");
    }
    const auto lines = h.logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "info Waiting for WoW to finish writing Grimtally.lua\u2026"),
              1)
        << "said once while the game holds the file";
    EXPECT_EQ(h.upload.count(), uploads);
    CloseHandle(game);
    ASSERT_TRUE(h.cycle());
    EXPECT_EQ(h.upload.count(), uploads + 1) << "read and uploaded once the game lets go";
    EXPECT_EQ(fileStatusWord(h.rowOf(path)->Status), "synced");
  }
}
#endif

// A save in progress gives new content at each look and is waited for quietly; the same
// faulty content for two minutes is a damaged file, shown with where the fault is.
TEST(Pipeline, SameFaultyContentForTwoMinutesIsADamagedFile) {
  Harness h;
  const std::string full = savedVariables("Iron Wolves", 2);
  const std::string cut = full.substr(0, full.size() - 4);  // the root table is never closed
  const std::string path = h.account("MAIN", cut);
  const std::string waiting =
      "info Grimtally.lua is still being written by WoW \u2014 will retry cleanly in 5s.";

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.cycle());
    h.now += 59;
  }
  auto row = h.rowOf(path);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, FileStatus::WaitingSave);
  EXPECT_FALSE(row->Damaged);
  EXPECT_EQ(row->Fault, "root GrimtallyDB table not closed at line 10, column 4");
  EXPECT_EQ(h.logLines(), std::vector<std::string>{waiting}) << "once for one content";

  h.now += 3;  // 120 s after the first failed look
  ASSERT_TRUE(h.cycle()) << "a damaged file is no error for the cycle";
  row = h.rowOf(path);
  EXPECT_EQ(row->Status, FileStatus::Error);
  EXPECT_TRUE(row->Damaged);
  EXPECT_EQ(row->LastError,
            "This file looks damaged: root GrimtallyDB table not closed at line 10, column 4. It "
            "has stayed the same "
            "for two minutes, so WoW is not writing it; it is read again once WoW saves it anew "
            "(/reload or logout).");
  // No error for the cycle, but no "all is well" either.
  EXPECT_EQ(h.w->GetStatus().State, "file_problem");
  EXPECT_EQ(h.w->GetStatus().StateDetail, "Grimtally.lua of account MAIN: " + row->LastError);
  ASSERT_TRUE(h.cycle());
  EXPECT_EQ(h.logLines(),
            (std::vector<std::string>{
                "error Grimtally.lua looks damaged: root GrimtallyDB table not closed "
                "at line 10, column 4 \u2014 it is read again once WoW "
                "saves it anew.",
                waiting}));
  EXPECT_EQ(h.upload.count(), 0u);

  // WoW saves it anew: read, uploaded, and nothing of the fault is left on the row.
  h.account("MAIN", full);
  ASSERT_TRUE(h.cycle());
  row = h.rowOf(path);
  EXPECT_EQ(row->Status, FileStatus::Synced);
  EXPECT_EQ(row->Fault, "");
  EXPECT_FALSE(row->Damaged);
  EXPECT_EQ(h.upload.count(), 1u);
}

TEST(Pipeline, ContentThatKeepsChangingIsNeverCalledDamaged) {
  Harness h;
  const std::string full = savedVariables("Iron Wolves", 40);
  std::string path;
  for (int i = 0; i < 6; ++i) {
    // Each round leaves the file cut 40 bytes further on. The looks span five minutes, well over
    // the two that mark damage, but each new content starts the count again.
    path = h.account("MAIN", full.substr(0, full.size() / 2 + static_cast<std::size_t>(i) * 40));
    ASSERT_TRUE(h.cycle());
    h.now += 60;
  }
  EXPECT_EQ(h.rowOf(path)->Status, FileStatus::WaitingSave);
  EXPECT_EQ(h.logLines().size(), 6u) << "one line for each new content";
}

TEST(Pipeline, FileThatNeverSettlesIsReadAfterFiveWindows) {
  Harness h;
  const std::string path = h.account("MAIN", savedVariables("Iron Wolves", 1));
  // Five windows come to 50 ms. The writer keeps going for at least two seconds unless stopped, so
  // the limit of 1.5 s below can be met only if the wait gives up before the file settles.
  h.w->StabilityWindow = 10ms;
  std::atomic<bool> stop{false};
  // Keeps appending comment lines, as a slow writer would, for far longer than five windows.
  std::thread writer([&] {
    // The lines are Lua comments after the closed table, so the text stays readable wherever a
    // read happens to end between them.
    std::ofstream out(path, std::ios::app);
    for (int i = 0; !stop && i < 2000; ++i) {
      out << "-- still writing " << i << "\n" << std::flush;
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto st = h.cycle();
  const auto took = std::chrono::steady_clock::now() - started;
  // The writer is stopped and joined before the first assertion that could leave the test.
  stop = true;
  writer.join();
  EXPECT_TRUE(st);
  EXPECT_LT(took, 1500ms) << "the wait must end after five windows, not when the file settles";
  // Read anyway: uploaded, or caught changing during that very read.
  auto row = h.rowOf(path);
  ASSERT_TRUE(row);
  // Both outcomes are right, and timing decides between them; each must be shown consistently.
  if (h.upload.count() == 0) {
    EXPECT_EQ(fileStatusWord(row->Status), "waiting_save");
    EXPECT_EQ(row->LastError,
              "WoW is still writing SavedVariables \u2014 waiting for save to complete\u2026");
    EXPECT_EQ(h.logLines(), std::vector<std::string>{
                                "info Waiting for WoW to finish writing Grimtally.lua\u2026"});
  } else {
    EXPECT_EQ(fileStatusWord(row->Status), "synced");
  }
}

// A writer that empties the file and writes it again, at every moment of a pass (the
// stability wait, the read, the parse): a pass uploads one whole version of the file or
// waits, and never fails or uploads a mixture.
TEST(Pipeline, FileRewrittenInPlaceIsUploadedWholeOrWaitedFor) {
  Harness h;
  h.w->StabilityWindow = 2ms;
  const std::string a = savedVariables("Iron Wolves", 14000),
                    b = savedVariables("Red Talons", 17000);
  ASSERT_GT(a.size(), std::size_t{1} << 20)
      << "large enough that the read and the parse take a while";
  const std::string path = h.account("MAIN", a);
  std::mutex m;
  struct Upload {
    std::string guild;
    std::size_t matches;
    std::size_t ownersNotAna;  // a row's text taken from the other version shows here
  };
  std::vector<Upload> uploads;
  h.w->hooks.syncParsed = [&](const Context&, const ParsedSavedVariables& p, SyncState&,
                              std::string_view, std::string_view, bool) -> Result<SyncRunOutcome> {
    std::lock_guard lock(m);
    for (const auto& part : p.Partitions) {
      const auto notAna = std::count_if(part.Matches.begin(), part.Matches.end(),
                                        [](const MatchFields& row) { return row.Owner != "Ana"; });
      uploads.push_back({part.HomeGuild, part.Matches.size(), static_cast<std::size_t>(notAna)});
    }
    return SyncRunOutcome{};
  };
  // How long one undisturbed pass takes here (a sanitizer build is many times slower).
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.cycle(true));
  const auto pass = std::chrono::steady_clock::now() - t0;
  uploads.clear();

  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    // Once the pass has begun, later each round: the rewrite lands in the stability wait, in
    // the read, the hash and the parse, and in the last rounds after the pass.
    std::thread writer([&, round] {
      for (int i = 0; i < 20000; ++i) {
        if (auto row = h.rowOf(path); row && fileStatusWord(row->Status) == "syncing") break;
        std::this_thread::sleep_for(50us);
      }
      std::this_thread::sleep_for(pass * round / (kRounds - 6));
      const std::string& text = round % 2 ? a : b;
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(text.data(), static_cast<std::streamsize>(text.size()));
    });
    auto st = h.cycle(true);
    writer.join();
    EXPECT_TRUE(st) << "round " << round << ": " << st.error().text();
  }
  std::lock_guard lock(m);
  EXPECT_FALSE(uploads.empty());
  for (const Upload& u : uploads) {
    const bool whole = (u.guild == "Iron Wolves" && u.matches == 14000) ||
                       (u.guild == "Red Talons" && u.matches == 17000);
    EXPECT_TRUE(whole && u.ownersNotAna == 0) << u.guild << " with " << u.matches << " matches, "
                                              << u.ownersNotAna << " of them not Ana's";
  }
}

// The same file rewritten in place again and again between two versions of one size, its
// modification time put back after each write (as a file system with coarse times shows
// it): no look at the file can tell. A pass may read a mixture, but the hash it stores is
// always that of the very bytes it parsed and uploaded, so a stored hash of one version
// always comes with that version's records, and a mixture is sent again later.
TEST(Pipeline, InPlaceRewriteOfTheSameSizeAndTimeStoresTheHashOfWhatWasUploaded) {
  Harness h;
  h.w->StabilityWindow = 1ms;
  auto version = [](std::string_view owner) {
    std::string rows;
    for (int i = 0; i < 14000; ++i) {
      rows += "      { [\"owner\"] = \"" + std::string(owner) +
              "\", [\"bracket\"] = 19, [\"bg\"] = \"wsg\", [\"t\"] = " +
              std::to_string(1700000000 + i) + " },\n";
    }
    return "\nGrimtallyDB = {\n  [\"homeGuild\"] = \"Iron Wolves\",\n  [\"records\"] = {\n    [\"" +
           std::string(owner) + "\"] = {\n" + rows + "    },\n  },\n}\n";
  };
  const std::string a = version("Ana"), b = version("Bob");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), std::size_t{1} << 20) << "large enough that the writer gets many chances";
  const std::string hashA = sha256HexBytes(a), hashB = sha256HexBytes(b);
  const std::string path = h.account("MAIN", a);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif

  std::mutex m;
  std::optional<std::map<std::string, std::size_t>> owners;  // of this pass's upload
  h.w->hooks.syncParsed = [&](const Context&, const ParsedSavedVariables& p, SyncState&,
                              std::string_view, std::string_view, bool) -> Result<SyncRunOutcome> {
    std::lock_guard lock(m);
    owners.emplace();
    for (const auto& part : p.Partitions) {
      for (const MatchFields& row : part.Matches) ++(*owners)[std::string(row.Owner)];
    }
    return SyncRunOutcome{};
  };
  std::atomic<bool> stop{false};
  // Rewrites the file in place, again and again, keeping its modification time.
  std::thread writer([&] {
#ifdef _WIN32
    const std::wstring wide(
        std::filesystem::path(std::u8string(path.begin(), path.end())).wstring());
    HANDLE fh = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    FILETIME mtime{};
    GetFileTime(fh, nullptr, nullptr, &mtime);
    for (bool flip = true; fh != INVALID_HANDLE_VALUE && !stop; flip = !flip) {
      const std::string& text = flip ? b : a;
      OVERLAPPED at{};
      DWORD wrote = 0;
      if (!WriteFile(fh, text.data(), static_cast<DWORD>(text.size()), &wrote, &at) ||
          wrote != text.size())
        break;
      SetFileTime(fh, nullptr, nullptr, &mtime);
      std::this_thread::sleep_for(1ms);
    }
    if (fh != INVALID_HANDLE_VALUE) CloseHandle(fh);
#else
    const int fd = ::open(path.c_str(), O_WRONLY);
    for (bool flip = true; fd >= 0 && !stop; flip = !flip) {
      const std::string& text = flip ? b : a;
      if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) break;
      ::futimens(fd, times);
      std::this_thread::sleep_for(1ms);
    }
    if (fd >= 0) ::close(fd);
#endif
  });
  int uploads = 0, whole = 0;
  for (int pass = 0; pass < 40; ++pass) {
    {
      std::lock_guard lock(m);
      owners.reset();
    }
    ASSERT_TRUE(h.cycle(true)) << "pass " << pass;
    const std::string stored = LoadState(h.dataDir).FileHashes[path];
    std::lock_guard lock(m);
    if (!owners) continue;  // caught changing: nothing stored by this pass
    ++uploads;
    if (stored == hashA || stored == hashB) {
      ++whole;
      const std::string owner = stored == hashA ? "Ana" : "Bob";
      EXPECT_EQ(*owners, (std::map<std::string, std::size_t>{{owner, 14000}}))
          << "pass " << pass << " stored the hash of " << owner << "'s version";
    }
  }
  stop = true;
  writer.join();
  RecordProperty("uploads", uploads);
  RecordProperty("uploads that stored the hash of a whole version", whole);
}

TEST(Pipeline, GuildRowsSkipFeedbackOnlyPartitionsAndNameTheUnconfigured) {
  Harness h;
  // This file is ours and can be read, but its one partition holds feedback and no records, so the
  // row gets no list of guilds at all.
  const std::string feedbackOnly =
      h.account("F",
                "\nGrimtallyDB = {\n  [\"homeGuild\"] = \"Quiet\",\n  [\"feedbackQueue\"] = {\n"
                "    { [\"message\"] = \"nice\", [\"category\"] = \"bug\" },\n  },\n}\n");
  const std::string noGuild = h.account("N", savedVariables("", 1));
  ASSERT_TRUE(h.cycle());
  auto f = h.rowOf(feedbackOnly);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Guilds) << "a file without guild rows shows null";
  auto n = h.rowOf(noGuild);
  ASSERT_TRUE(n && n->Guilds);
  ASSERT_EQ(n->Guilds->size(), 1u);
  EXPECT_EQ(n->Guilds->at(0).Name, "Unconfigured Guild");
  // Without a guild name to show, the label falls back to the account's folder name.
  EXPECT_EQ(h.w->friendlySourceLabel(noGuild), "Account N");
}

TEST(Cycle, OneFileFailingDoesNotStopTheOthers) {
  Harness h;
  const std::string a = h.account("A", savedVariables("Alpha", 1));
  const std::string b = h.account("B", savedVariables("Beta", 1));
  // The return type is spelled out because the two returns have different types.
  h.upload.setFail([](const ParsedSavedVariables& p) -> std::optional<Error> {
    if (p.Partitions[0].HomeGuild == "Alpha") return Error("alpha failed");
    return std::nullopt;
  });
  auto st = h.cycle();
  // The cycle tries both files and then reports the failure, so one bad account cannot keep
  // another from being synced.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "alpha failed");
  EXPECT_EQ(h.upload.count(), 2u);
  EXPECT_EQ(fileStatusWord(h.rowOf(a)->Status), "error");
  EXPECT_EQ(fileStatusWord(h.rowOf(b)->Status), "synced");
  EXPECT_EQ(h.w->GetStatus().LastError, "alpha failed");
}

TEST(Cycle, RowsFollowDiscovery) {
  Harness h;
  const std::string a = h.account("A", savedVariables("Alpha", 1));
  ASSERT_TRUE(h.cycle());
  ASSERT_TRUE(h.rowOf(a));
  std::filesystem::remove(a);
  // The row goes as soon as discovery no longer finds the file. With no file left the watcher asks
  // for a path and does not report an error.
  ASSERT_TRUE(h.cycle());
  EXPECT_FALSE(h.rowOf(a));
  EXPECT_EQ(h.w->GetStatus().State, "needs_path");
}

TEST(Cycle, NoFilesWarnsOnlyForManualCycles) {
  Harness h;
  EXPECT_TRUE(h.cycle());
  EXPECT_TRUE(h.logLines().empty());
  EXPECT_TRUE(h.cycle(false, true));
  EXPECT_EQ(
      h.logLines(),
      std::vector<std::string>{
          "warn No WoW Forever SavedVariables found yet \u2014 click 'Browse for WoW Folder' to "
          "point to your _forever_ install."});
}

TEST(Cycle, EndedContextStopsBeforeTheNextFileAndStabilityWaitEndsEarly) {
  Harness h;
  h.account("A", savedVariables("Alpha", 1));
  auto cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  auto st = h.w->SyncCycle(cancelled, false, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(h.w->GetStatus().LastError, "") << "an ended cycle records nothing";
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, 0);

  h.w->StabilityWindow = 60s;
  auto deadline = Context::withTimeout(Context::background(), 50ms);
  const auto started = std::chrono::steady_clock::now();
  st = h.w->SyncCycle(deadline, false, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(h.upload.count(), 0u);
  // The row goes back to what it showed before the wait; the cut-off wait is the cycle's error.
  EXPECT_EQ(fileStatusWord(h.w->GetStatus().Files.at(0).Status), "pending");
  EXPECT_EQ(h.w->GetStatus().State, "retrying");
  EXPECT_EQ(h.w->GetStatus().LastError, "context deadline exceeded");
  deadline.cancel();
}

// The icon hears of every change its picture rests on, from the thread that made it: each
// state a snapshot shows is followed by a word to the hook. A damaged file never looks whole
// while it stays damaged, and a refused key stays refused through its retry.
TEST(StatusChanges, EachChangeOfTheStateIsTold) {
  Harness h;
  const std::string full = savedVariables("Iron Wolves", 2);
  std::vector<std::string> heard;  // what each word found, the same finding once in a row
  h.w->hooks.changed = [&] {
    const StatusSnapshot s = h.w->GetStatus();
    std::string seen = s.State;
    if (s.KeyRefused) seen += "+key";
    for (const auto& f : s.Files) {
      if (f.Damaged) seen += "+damaged";
    }
    if (heard.empty() || heard.back() != seen) heard.push_back(seen);
  };
  // `want` in order within what was heard since the last look, ending with its last.
  auto told = [&](std::vector<std::string> want) {
    std::vector<std::string> got = std::exchange(heard, {});
    if (!got.empty()) heard.push_back(got.back());
    std::size_t at = 0;
    for (const auto& s : got) {
      if (at < want.size() && s == want[at]) ++at;
    }
    return at == want.size() && !got.empty() && got.back() == want.back()
               ? ::testing::AssertionSuccess()
               : ::testing::AssertionFailure() << ::testing::PrintToString(got);
  };

  ASSERT_TRUE(h.cycle());
  EXPECT_TRUE(told({"needs_path"}));
  h.account("MAIN", full);
  ASSERT_TRUE(h.cycle());
  EXPECT_TRUE(told({"watching", "syncing", "watching"}));

  h.account("MAIN", savedVariables("Iron Wolves", 3));
  h.upload.setFail([](const ParsedSavedVariables&) {
    return nonRetryableError(401, "invalid api key").wrap("sync G (A) batch 1/1 failed");
  });
  ASSERT_FALSE(h.cycle());
  EXPECT_TRUE(told({"syncing", "key_refused+key"}));
  ASSERT_FALSE(h.cycle(false, true));
  EXPECT_TRUE(told({"syncing+key", "key_refused+key"})) << "the retry, still refused";
  h.upload.setFail(nullptr);
  ASSERT_TRUE(h.cycle(false, true));
  EXPECT_TRUE(told({"syncing+key", "watching"}));

  h.account("MAIN", full.substr(0, full.size() - 4));
  ASSERT_TRUE(h.cycle());
  h.now += 120;
  ASSERT_TRUE(h.cycle());
  EXPECT_TRUE(told({"syncing", "syncing+damaged", "file_problem+damaged"}));
  ASSERT_TRUE(h.cycle());
  EXPECT_TRUE(told({"syncing+damaged", "file_problem+damaged"})) << "read again, still damaged";
  h.account("MAIN", full);
  ASSERT_TRUE(h.cycle());
  EXPECT_TRUE(told({"syncing+damaged", "syncing", "watching"}));

  ASSERT_TRUE(h.w->SetDesktopNotices(false));
  EXPECT_FALSE(h.w->GetStatus().DesktopNotices);
  EXPECT_FALSE(LoadConfig(h.dataDir).DesktopNotices) << "kept in config.json";
  EXPECT_EQ(LoadConfig(h.dataDir).CustomWoWPath, h.gameDir) << "beside the other settings";
  ASSERT_TRUE(h.w->SetCustomWoWPath(Context::background(), h.gameDir + "/elsewhere"));
  ASSERT_TRUE(h.cycle(false, true));
  EXPECT_TRUE(told({"needs_path"})) << "the file is gone from the table";
}

// The page's top line and the icon are never wrong for a moment: the end of a cycle and its
// outcome are one change, so between "syncing" and what the cycle came to no snapshot says
// "watching" (or still "retrying") in passing, whichever file of the cycle failed and how.
TEST(StatusChanges, ACycleEndsInItsOutcomeAtOnce) {
  struct Case {
    const char* name;
    bool failedBefore;    // the cycle before this one failed
    bool twoFiles;        // a second changed file, taken after the first
    const char* refused;  // the guild whose upload fails; "" for none
    bool vanishes;        // the first file is removed once it is being synced
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"an upload refused for the first time",
       false,
       false,
       "Alpha",
       false,
       {"watching", "syncing", "retrying"}},
      {"a file gone while it is read", false, false, "", true, {"watching", "syncing", "retrying"}},
      {"the second of two files refused",
       false,
       true,
       "Beta",
       false,
       {"watching", "syncing", "retrying"}},
      {"a success after a failure", true, false, "", false, {"retrying", "syncing", "watching"}},
      {"a failure after a failure",
       true,
       false,
       "Alpha",
       false,
       {"retrying", "syncing", "retrying"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    int round = 1;
    auto write = [&] {
      ++round;
      std::vector<std::string> files{h.account("A", savedVariables("Alpha", round))};
      if (c.twoFiles) files.push_back(h.account("B", savedVariables("Beta", round)));
      return files;
    };
    ASSERT_TRUE(h.cycle());
    const std::vector<std::string> files = write();
    ASSERT_TRUE(h.cycle());
    if (c.failedBefore) {
      h.upload.setFail([](const ParsedSavedVariables&) { return Error("HTTP 500: down"); });
      (void)write();
      ASSERT_FALSE(h.cycle());
      h.now += 600;  // past the back-off
    }
    const std::string refused = c.refused;
    h.upload.setFail([refused](const ParsedSavedVariables& p) -> std::optional<Error> {
      if (!refused.empty() && p.Partitions[0].HomeGuild == refused) return Error("HTTP 500: down");
      return std::nullopt;
    });
    (void)write();

    std::vector<std::string> heard;  // each state as it changed
    h.w->hooks.changed = [&] {
      const std::string state = h.w->GetStatus().State;
      if (c.vanishes && state == "syncing") std::filesystem::remove(files[0]);
      if (heard.empty() || heard.back() != state) heard.push_back(state);
    };
    EXPECT_EQ(static_cast<bool>(h.cycle()), c.want.back() == "watching");
    EXPECT_EQ(heard, c.want);
  }
}

TEST(CustomPath, SetTrimsSavesResetsBackoffAndRequestsACycle) {
  Harness h;
  h.failOnce();
  ASSERT_TRUE(h.w->SetCustomWoWPath(Context::background(), "  /games/WoW  "));
  EXPECT_EQ(h.w->GetStatus().CustomWoWPath, "/games/WoW");
  EXPECT_EQ(LoadConfig(h.dataDir).CustomWoWPath, "/games/WoW");
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, 0);
  EXPECT_EQ(h.w->GetStatus().LastError, "HTTP 500: down");
  EXPECT_EQ(h.waitingCycles(), 1u);

  ASSERT_TRUE(h.w->SetCustomWoWPath(Context::background(), " \t "));
  EXPECT_EQ(LoadConfig(h.dataDir).CustomWoWPath, "");
  const std::vector<std::string> lines = h.logLines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info Custom WoW path cleared \u2014 using automatic discovery");
  EXPECT_TRUE(h.logged("info Custom WoW path set to /games/WoW"));

  // With the queue full the request is dropped, the path still applies.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(h.w->SetCustomWoWPath(Context::background(), "/p" + std::to_string(i)));
  EXPECT_EQ(h.w->GetStatus().CustomWoWPath, "/p9");
  EXPECT_EQ(h.waitingCycles(), 8u);
}

TEST(CustomPath, ConfigThatCouldNotBeReadIsKeptAsideAndSaidSo) {
  Harness h;
  // The comma before the closing brace makes this invalid JSON, so none of its settings can be
  // taken over.
  const std::string broken = R"({"apiKey": "k-1", "guildOverride": "Twinks",})";
  const std::string file = h.tree.write("data/config.json", broken);
  ConfigLoad loaded = loadConfigReporting(h.dataDir);
  ASSERT_EQ(loaded.problems.size(), 1u);
  h.w->reportConfigProblems(loaded.problems);
  EXPECT_EQ(h.w->GetStatus().ConfigWarnings, loaded.problems);
  EXPECT_TRUE(h.logged("warn " + loaded.problems[0]));

  // Saving would overwrite the user's unreadable file, so it is first kept under another name,
  // byte for byte.
  ASSERT_TRUE(h.w->SetCustomWoWPath(Context::background(), "/games/WoW"));
  EXPECT_EQ(testing::slurp(file + ".invalid"), broken);
  EXPECT_EQ(LoadConfig(h.dataDir).CustomWoWPath, "/games/WoW");
  EXPECT_EQ(h.logLines().at(0), "warn The config.json that could not be read was kept as " + file +
                                    ".invalid; config.json now holds the settings in use.");
  // The settings in use are still the defaults, so the warning stays until the next start.
  EXPECT_EQ(h.w->GetStatus().ConfigWarnings, loaded.problems);
}

TEST(CustomPath, AnEndedRequestChangesNothing) {
  Harness h;
  h.failOnce();
  const std::vector<std::string> linesBefore = h.logLines();
  const std::string inUse = h.w->GetStatus().CustomWoWPath;
  const std::string saved = LoadConfig(h.dataDir).CustomWoWPath;
  auto gone = Context::withCancel(Context::background());
  gone.cancel();
  auto st = h.w->SetCustomWoWPath(gone, "/games/WoW");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(h.w->GetStatus().CustomWoWPath, inUse);
  EXPECT_EQ(LoadConfig(h.dataDir).CustomWoWPath, saved);
  EXPECT_EQ(h.w->GetStatus().NextRetryAt, h.now + 10);
  EXPECT_EQ(h.logLines(), linesBefore);
  EXPECT_EQ(h.waitingCycles(), 0u);
}

// Every line of the activity log also goes to the log file, in the log's order, whichever
// path adds it (under the watcher's lock or not).
TEST(ActivityLog, IsAlsoAppendedToTheLogFile) {
  Harness h;
  const std::string file = h.dataDir + "/grimtally-autosync.log";
  EXPECT_EQ(h.w->GetStatus().LogFile, "");
  h.w->writeLogTo(file);
  EXPECT_EQ(h.w->GetStatus().LogFile, file);
  h.w->reportConfigProblems({"config problem"});
  ASSERT_TRUE(h.w->SetCustomWoWPath(Context::background(), "/games/wow"));
  h.account("MAIN", savedVariables("Iron Wolves", 1));
  ASSERT_TRUE(h.w->SetCustomWoWPath(Context::background(), h.gameDir));
  ASSERT_TRUE(h.cycle(false, true));
  std::vector<std::string> fileLines;
  std::istringstream in(testing::slurp(file));
  for (std::string line; std::getline(in, line);) {
    ASSERT_GT(line.size(), 20u);
    fileLines.push_back(line.substr(20));  // after "YYYY-MM-DD HH:MM:SS "
  }
  std::vector<std::string> logLines = h.logLines(true);
  std::reverse(logLines.begin(), logLines.end());
  EXPECT_EQ(fileLines, logLines);
  EXPECT_EQ(fileLines.size(), 5u);
}

TEST(CustomPath, SaveFailureIsReturnedAndRequestsNothing) {
  TempTree t;
  const std::string blocker = t.write("file", "x");
  Harness h;
  h.w = NewWatcher(blocker + "/data", {}, nullptr, {});
  EXPECT_FALSE(h.w->SetCustomWoWPath(Context::background(), "/games"));
  EXPECT_EQ(h.w->GetStatus().CustomWoWPath, "/games");
  EXPECT_EQ(h.waitingCycles(), 0u);
}

// A key entered while the service runs is used by the next upload, at once and without a
// restart, and is saved with every other setting in use; the key itself is never logged.
TEST(APIKey, ANewKeyIsTriedAtOnceAndKeptWithTheOtherSettings) {
  testing::StandinOptions opts;
  opts.apiKey = "right-key-000111";
  testing::Standin svc(opts);
  ASSERT_TRUE(svc.ok());
  TempTree t;
  const std::string game = t.mkdir("WoW/_forever_");
  t.write("WoW/_forever_/WTF/Account/MAIN/SavedVariables/Grimtally.lua",
          savedVariables("Iron Vow", 2));
  const std::string dataDir = t.mkdir("data");
  Config cfg;
  cfg.APIURL = svc.url();
  cfg.APIKey = "wrong-key";
  cfg.CustomWoWPath = game;
  cfg.GuildOverride = "Twinks";
  auto w = NewWatcher(dataDir, {}, NewSyncClient(cfg.APIURL, cfg.APIKey), cfg);
  w->StabilityWindow = 1ms;
  w->PollInterval = std::chrono::hours(1);  // only the key's own request starts a cycle
  Context ctx = Context::withCancel(Context::background());
  std::thread loop([&] { w->Run(ctx); });
  auto waitFor = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return w->GetStatus().KeyRefused; }));

  ASSERT_TRUE(w->SetAPIKey(Context::background(), "  right-key-000111 "));
  const Config saved = LoadConfig(dataDir);
  EXPECT_EQ(saved.APIKey, "right-key-000111");
  EXPECT_EQ(saved.CustomWoWPath, game);
  EXPECT_EQ(saved.GuildOverride, "Twinks");
  EXPECT_EQ(saved.APIURL, svc.url());
  StatusSnapshot st = w->GetStatus();
  EXPECT_TRUE(st.APIKeySet);
  EXPECT_EQ(st.APIKeyEnd, "0111");

  EXPECT_TRUE(waitFor([&] { return svc.bodies().size() == 1; })) << "tried at once";
  EXPECT_EQ(svc.requests().back().authorization, "Bearer right-key-000111");
  EXPECT_TRUE(waitFor([&] { return w->GetStatus().LastError.empty(); }));
  ctx.cancel();
  loop.join();
  bool said = false;
  for (const auto& e : w->GetStatus().Log) {
    EXPECT_EQ(e.Message.find("right-key-000111"), std::string::npos) << e.Message;
    said |= e.Message ==
            "API key saved (ending in \u2026"
            "0111) \u2014 it is used from the next upload.";
  }
  EXPECT_TRUE(said);

  // Removed, uploads go without one, and config.json no longer holds it.
  ASSERT_TRUE(w->SetAPIKey(Context::background(), ""));
  EXPECT_EQ(LoadConfig(dataDir).APIKey, "");
  EXPECT_FALSE(w->GetStatus().APIKeySet);
}

// Each file is named in the log as it is first found, once.
TEST(Cycle, ANewFileIsNamedOnceWhenFound) {
  Harness h;
  const std::string a = h.account("MAIN", savedVariables("Iron Wolves", 1));
  ASSERT_TRUE(h.cycle());
  ASSERT_TRUE(h.cycle());
  const std::string line = "info Found the SavedVariables file of account MAIN: " + a;
  std::vector<std::string> found;
  for (const auto& l : h.logLines(true)) {
    if (l.starts_with("info Found ")) found.push_back(l);
  }
  EXPECT_EQ(found, std::vector<std::string>{line});
}

#ifndef _WIN32
// A file or folder this user may not read: the row and the state say so, the log says it once
// while it lasts, and once it may be read it is read like any other.
TEST(Permissions, WhatMayNotBeReadIsNamedOnceWhileItLasts) {
  auto got = testing::asUnprivileged([] {
    std::string out;
    auto note = [&](Harness& h, const char* step) {
      const StatusSnapshot s = h.w->GetStatus();
      std::size_t lines = 0;
      for (const auto& l : h.logLines())
        lines += l.find("has no permission to read") != std::string::npos;
      out += cat(step, ": ", s.State, " rows=", s.Files.size(),
                 s.Files.empty() ? ""
                                 : cat(" ", fileStatusWord(s.Files[0].Status),
                                       s.Files[0].NoPermission ? "+denied" : ""),
                 " denied=", s.DeniedFolders.size(), " lines=", lines, "\n");
    };
    {
      Harness h;
      const std::string f = h.account("MAIN", savedVariables("Iron Wolves", 1));
      std::filesystem::permissions(f, std::filesystem::perms::none);
      (void)h.cycle();
      note(h, "file locked");
      (void)h.cycle(false, true);
      note(h, "again");
      std::filesystem::permissions(
          f, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      (void)h.cycle(false, true);
      note(h, "readable");
    }
    {
      Harness h;
      h.account("MAIN", savedVariables("Iron Wolves", 1));
      const std::string wtf = h.gameDir + "/WTF";
      std::filesystem::permissions(wtf, std::filesystem::perms::none);
      (void)h.cycle();
      note(h, "folder locked");
      (void)h.cycle();
      note(h, "again");
      std::filesystem::permissions(wtf, std::filesystem::perms::owner_all);
      (void)h.cycle();
      note(h, "readable");
    }
    return out;
  });
  if (!got) GTEST_SKIP() << "cannot run as an ordinary user here";
  EXPECT_EQ(*got,
            "file locked: no_permission rows=1 error+denied denied=0 lines=1\n"
            "again: no_permission rows=1 error+denied denied=0 lines=1\n"
            "readable: watching rows=1 synced denied=0 lines=1\n"
            "folder locked: no_permission rows=0 denied=1 lines=1\n"
            "again: no_permission rows=0 denied=1 lines=1\n"
            "readable: watching rows=1 synced denied=0 lines=1\n");
}
#endif

// A new path takes effect at once: the pass under way (here an upload that would wait long)
// is cut short and the next one searches the new path, with no failure recorded for the cut.
TEST(CustomPath, ANewPathCutsTheRunningPassShort) {
  Harness h;
  const std::string oldFile = h.account("OLD", savedVariables("Iron Wolves", 1));
  const std::string other = h.tree.mkdir("Other/_forever_");
  const std::string newFile = h.tree.write(
      "Other/_forever_/WTF/Account/NEW/SavedVariables/Grimtally.lua", savedVariables("Ash Vow", 1));
  std::atomic<bool> uploading{false};
  h.w->hooks.syncParsed = [&](const Context& ctx, ParsedSavedVariables& p, SyncState& st,
                              std::string_view, std::string_view,
                              bool force) -> Result<SyncRunOutcome> {
    if (p.Partitions[0].HomeGuild == "Iron Wolves") {
      uploading = true;
      if (auto slept = ctx.sleepFor(std::chrono::minutes(5)); !slept) return fail(slept.error());
    }
    return h.upload(p, st, force);
  };
  h.w->PollInterval = std::chrono::hours(1);
  Context ctx = Context::withCancel(Context::background());
  std::thread loop([&] { h.w->Run(ctx); });
  for (int i = 0; i < 1000 && !uploading; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(uploading);
  const auto saved = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.w->SetCustomWoWPath(Context::background(), other));
  for (int i = 0; i < 1000 && !h.rowOf(newFile); ++i) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 1000 && fileStatusWord(h.rowOf(newFile)->Status) != "synced"; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_LT(std::chrono::steady_clock::now() - saved, std::chrono::seconds(30));
  ctx.cancel();
  loop.join();
  const StatusSnapshot s = h.w->GetStatus();
  ASSERT_EQ(s.Files.size(), 1u);
  EXPECT_EQ(s.Files[0].Path, newFile);
  EXPECT_EQ(s.State, "watching");
  EXPECT_EQ(s.LastError, "") << "the cut is no failure";
  for (const auto& l : h.logLines()) EXPECT_EQ(l.find("Sync failed"), std::string::npos) << l;
  EXPECT_FALSE(h.rowOf(oldFile));
}

TEST(CommandQueue, CapacityAndWaitsThatEndWithTheContext) {
  CommandQueue q(8);
  // offer() does not wait: with all eight places taken it refuses. push() below waits for a place
  // until its context ends.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(q.offer(syncCommand{}));
  EXPECT_FALSE(q.offer(syncCommand{}));

  auto ctx = Context::withTimeout(Context::background(), 30ms);
  auto pushed = q.push(ctx, syncCommand{true, nullptr});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().kind(), ErrorKind::Deadline);

  // A waiting push goes in as soon as a slot frees.
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    EXPECT_TRUE(q.push(Context::background(), syncCommand{true, nullptr}));
    done = true;
  });
  // Gives the other thread time to reach its wait, so that the check really sees it waiting.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  auto first = q.waitPop(Context::background(), Clock::now() + 1s);
  ASSERT_TRUE(first);
  // The first command out is one of the unforced ones offered at the start, which shows that the
  // queue keeps its order.
  EXPECT_FALSE(first->forceFull);
  pusher.join();
  // The eight are the seven left over and the one that was waiting.
  EXPECT_EQ(q.size(), 8u);

  // An empty queue's wait ends at its time or with the context.
  CommandQueue empty(8);
  EXPECT_FALSE(empty.waitPop(Context::background(), Clock::now() + 10ms));
  auto cancelled = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled.cancel();
  });
  // The time limit is a minute away, so it is the cancelled context that ends this wait.
  EXPECT_FALSE(empty.waitPop(cancelled, Clock::now() + 60s));
  canceller.join();
}

TEST(Run, FirstCycleTicksCommandsAndStop) {
  Harness h;
  const std::string a = h.account("A", savedVariables("Alpha", 1));
  h.w->PollInterval = 20ms;
  auto ctx = Context::withCancel(Context::background());
  std::thread loop([&] { h.w->Run(ctx); });

  // The start-up cycle uploads; the command's reply carries the cycle's error.
  h.upload.setFail([](const ParsedSavedVariables&) { return Error("HTTP 503: busy"); });
  // Forced, so that an upload takes place even if the start-up cycle has already synced the file.
  // TriggerSync waits for the cycle and hands back its error.
  auto st = h.w->TriggerSync(Context::background(), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "HTTP 503: busy");
  h.upload.setFail(nullptr);
  // This success is needed for what follows. The harness's clock stands still, so the pause set by
  // the failure would never run out and the ticks below would do nothing.
  EXPECT_TRUE(h.w->TriggerSync(Context::background(), false));

  // Ticks keep running cycles: a new file is picked up without a command.
  const std::string b = h.account("B", savedVariables("Beta", 1));
  // Allows two seconds, a hundred times the poll interval, for a tick to find the new account.
  for (int i = 0; i < 200 && !(h.rowOf(b) && fileStatusWord(h.rowOf(b)->Status) == "synced"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fileStatusWord(h.rowOf(b)->Status), "synced");

  ctx.cancel();
  loop.join();
  // The last line in this order is the oldest entry, the one written when the loop started.
  EXPECT_EQ(h.logLines().back(),
            "info Grimtally Auto-Sync started \u2014 scanning WoW Forever SavedVariables\u2026");
}

TEST(Run, TriggerSyncReturnsWhenItsContextEndsWhileTheCycleRuns) {
  Harness h;
  h.account("A", savedVariables("Alpha", 1));
  std::atomic<bool> release{false};
  std::atomic<int> uploads{0};
  h.w->hooks.syncParsed = [&](const Context&, const ParsedSavedVariables&, SyncState&,
                              std::string_view, std::string_view, bool) -> Result<SyncRunOutcome> {
    ++uploads;
    while (!release) std::this_thread::sleep_for(1ms);
    return SyncRunOutcome{};
  };
  // A poll of one hour leaves the start-up cycle and the command as the sole sources of uploads.
  h.w->PollInterval = 1h;
  auto loopCtx = Context::withCancel(Context::background());
  std::thread loop([&] { h.w->Run(loopCtx); });
  for (int i = 0; i < 500 && uploads == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(uploads, 1);  // the start-up cycle is busy

  auto reqCtx = Context::withTimeout(Context::background(), 30ms);
  auto st = h.w->TriggerSync(reqCtx, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Deadline);
  // The caller has given up, but the cycle it was waiting behind is still running.
  EXPECT_EQ(h.w->GetStatus().State, "syncing");

  // The queued command still runs once the busy cycle ends.
  release = true;
  for (int i = 0; i < 500 && uploads < 2; ++i) std::this_thread::sleep_for(2ms);
  // Giving up the wait does not take the command back: the forced cycle still runs and uploads.
  EXPECT_EQ(uploads, 2);
  loopCtx.cancel();
  loop.join();
}

// The service's loop with its save watch, a poll too slow to matter unless a test wants it.
struct RunningLoop {
  // The harness must outlive this object. The tests declare it first, so the loop is stopped and
  // joined before the harness goes.
  Harness& h;
  Context ctx = Context::withCancel(Context::background());
  std::thread loop;

  // The interval is set before the thread starts, since Run reads it there.
  explicit RunningLoop(Harness& harness, std::chrono::milliseconds poll = 1h) : h(harness) {
    h.w->PollInterval = poll;
    loop = std::thread([this] { h.w->Run(ctx); });
  }
  // Stops the loop on each way out of a test, also after a failed assertion; destroying a thread
  // that is still joinable would end the program.
  ~RunningLoop() {
    ctx.cancel();
    loop.join();
  }
  // Looks at the count every five milliseconds and returns as soon as it is reached, so the limit
  // is waited out only on failure.
  bool uploadsReach(std::size_t n, std::chrono::milliseconds within = 10s) {
    for (auto end = Clock::now() + within; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (h.upload.count() >= n) return true;
    }
    return false;
  }
};

// The new content is complete under another name before it takes the old one, so a reader sees
// either the old file or the new one. The stream is a temporary, closed and flushed before the
// rename.
void renameOver(const std::string& path, std::string_view content) {
  std::ofstream(path + ".tmp", std::ios::binary | std::ios::trunc) << content;
  std::filesystem::rename(path + ".tmp", path);
}

// Empties the existing file and fills it again, so for a moment a reader can find it empty or in
// part.
void rewriteInPlace(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(SaveWatch, ASaveStartsACycleWithoutWaitingForThePoll) {
  const std::pair<const char*, void (*)(const std::string&, std::string_view)> saves[] = {
      {"renamed over", renameOver}, {"rewritten in place", rewriteInPlace}};
  for (const auto& [how, save] : saves) {
    SCOPED_TRACE(how);
    Harness h;
    const std::string file = h.account("A", savedVariables("Alpha", 1));
    RunningLoop run(h);
    // Waits for the start-up upload first. With a poll of one hour, a second upload can then come
    // only from the watch noticing the save.
    ASSERT_TRUE(run.uploadsReach(1));
    save(file, savedVariables("Alpha", 2));
    EXPECT_TRUE(run.uploadsReach(2));
  }
}

// A save the folder watch sees is read whole, even one that keeps every part of the look.
TEST(SaveWatch, ASaveItSeesIsReadWholeWhateverTheLook) {
  LookedAt f;
  RunningLoop run(f.h);
  // Once a cycle asked for has answered, the loop's first cycle has set up the watch.
  ASSERT_TRUE(f.h.w->TriggerSync(Context::background(), false));
  f.rewriteKeepingTheLook();
  EXPECT_TRUE(run.uploadsReach(2));
  EXPECT_EQ(f.h.upload.calls.back().guilds, std::vector<std::string>{"Bravo"});
}

TEST(SaveWatch, ASaveDuringTheBackoffWaitsForItLikeATick) {
  Harness h;
  const std::string file = h.account("A", savedVariables("Alpha", 1));
  h.upload.setFail([](const ParsedSavedVariables&) { return Error("HTTP 503: busy"); });
  RunningLoop run(h);
  ASSERT_TRUE(run.uploadsReach(1));
  for (int i = 0; i < 500 && h.w->GetStatus().NextRetryAt == 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_NE(h.w->GetStatus().NextRetryAt, 0);
  h.upload.setFail(nullptr);

  rewriteInPlace(file, savedVariables("Alpha", 2));
  std::this_thread::sleep_for(5 * SaveWatch::kQuiet);
  EXPECT_EQ(h.upload.count(), std::size_t{1});

  h.now += 10;
  rewriteInPlace(file, savedVariables("Alpha", 3));
  EXPECT_TRUE(run.uploadsReach(2));
}

TEST(SaveWatch, ABurstOfWritesStartsOneCycle) {
  Harness h;
  const std::string file = h.account("A", savedVariables("Alpha", 1));
  RunningLoop run(h);
  ASSERT_TRUE(run.uploadsReach(1));
  // Each write holds other content, so a cycle started before the last one would upload.
  for (int i = 0; i < 20; ++i) {
    // Each write names another guild, so the upload shows which of them was read; even rounds
    // rewrite the file in place and odd ones rename over it.
    const std::string text = savedVariables("Burst " + std::to_string(i), 1);
    if (i % 2) {
      renameOver(file, text);
    } else {
      rewriteInPlace(file, text);
    }
  }
  ASSERT_TRUE(run.uploadsReach(2));
  // Leaves time for a cycle too many to show itself before the calls are counted.
  std::this_thread::sleep_for(5 * SaveWatch::kQuiet);
  std::lock_guard lock(h.upload.m);
  ASSERT_EQ(h.upload.calls.size(), std::size_t{2});
  // The single upload after the start carries the last write, so the cycle began after the burst
  // was over.
  EXPECT_EQ(h.upload.calls[1].guilds, std::vector<std::string>{"Burst 19"});
}

TEST(SaveWatch, FolderThatCannotBeWatchedIsSaidOnceAndPolled) {
  Harness h;
  const std::string file = h.account("A", savedVariables("Alpha", 1));
  const std::string folder = std::filesystem::path(file).parent_path().string();
  std::atomic<int> setups{0};
  // Reports the folder of each file as impossible to watch, so saves can be found by polling
  // alone.
  h.w->hooks.watchFiles = [&](const std::vector<std::string>& files) {
    ++setups;
    std::vector<UnwatchedFolder> out;
    for (const auto& f : files)
      out.push_back({std::filesystem::path(f).parent_path().string(), "No space left on device"});
    return out;
  };
  RunningLoop run(h, 20ms);
  ASSERT_TRUE(run.uploadsReach(1));
  // The poll of 20 ms finds this save without any notice from the watch.
  rewriteInPlace(file, savedVariables("Alpha", 2));
  ASSERT_TRUE(run.uploadsReach(2));
  for (int i = 0; i < 500 && setups < 5; ++i) std::this_thread::sleep_for(5ms);
  // The setup has been tried at least five times, and failed each time, before the log is checked
  // for a single line.
  ASSERT_GE(setups, 5);
  // The interval is given in whole seconds, so the 20 ms of this test read as 0s.
  const std::string said = "info Cannot watch " + folder +
                           " for saves (No space left on device) \u2014 checking it every 0s "
                           "instead.";
  const auto lines = h.logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1);
}

}  // namespace
}  // namespace grimtally
