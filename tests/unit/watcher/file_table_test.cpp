/*
 * Tests the table of watched files: one row for each path, plus a syncing flag, the hash of the
 * parse shown and a memory of unreadable content. Rows come from reconcile or showParse, and the
 * single setters are expected to change a row that exists but not to make one. The tests call
 * these in the orders a sync would and check what each call moves and what it must leave alone.
 * Times are passed in as plain seconds, so nothing waits.
 */
#include "watcher/file_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace grimtally {
namespace {

// Both files have the same name, so only the full path tells them apart; the expected accounts
// MAIN and ALT are the folders after Account.
const std::string kA = "/g/WTF/Account/MAIN/SavedVariables/Grimtally.lua";
const std::string kB = "/g/WTF/Account/ALT/SavedVariables/Grimtally.lua";

FileInfo look(std::int64_t size, std::int64_t modSeconds) {
  FileInfo f;
  f.size = size;
  // The odd 999 ns show that a row's ModTime is cut to whole seconds: 100 s goes in as
  // 100'000'000'999 ns and must come out as 100.
  f.modTimeNs = modSeconds * 1'000'000'000 + 999;
  f.isRegular = true;
  return f;
}

ShownParse parse(std::string hash, std::string guild = "Iron Wolves") {
  DetectedGuild g;
  g.Name = std::move(guild);
  g.Matches = 3;
  return ShownParse{std::move(hash), "GrimtallyDB", {g}, ""};
}

TEST(FileTable, RowsFollowDiscovery) {
  FileTable t;
  EXPECT_TRUE(t.reconcile({{kA, look(10, 100)}, {kB, std::nullopt}}).empty());
  ASSERT_EQ(t.rows().size(), 1u) << "a file without a look gets no row";
  const WatchedFileInfo* a = t.row(kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->FileName, "Grimtally.lua");
  EXPECT_EQ(a->Account, "MAIN");
  EXPECT_EQ(a->Status, FileStatus::Pending);
  EXPECT_EQ(a->SizeBytes, 10);
  EXPECT_EQ(a->ModTime, 100);
  ASSERT_TRUE(a->Guilds);
  EXPECT_TRUE(a->Guilds->empty());

  // A listed file keeps what its row shows and follows its look; without a look it stays.
  t.showParse(kA, parse("h1"), FileStatus::Synced, 0, false);
  t.reconcile({{kA, look(20, 200)}});
  EXPECT_EQ(t.row(kA)->Status, FileStatus::Synced);
  EXPECT_EQ(t.row(kA)->SizeBytes, 20);
  EXPECT_EQ(t.row(kA)->ModTime, 200);
  t.reconcile({{kA, std::nullopt}});
  EXPECT_EQ(t.row(kA)->SizeBytes, 20);
  EXPECT_EQ(t.shownHash(kA), "h1");

  // A file no longer listed goes with all kept for it.
  EXPECT_TRUE(t.noteUnreadable(kA, "bad", 0).newContent);
  // The paths returned are those dropped. The note just before left "bad" in memory, so the same
  // note further down counts as new only if the drop erased it.
  EXPECT_EQ(t.reconcile({{kB, look(1, 1)}}), std::vector<std::string>{kA});
  EXPECT_FALSE(t.row(kA));
  EXPECT_EQ(t.shownHash(kA), "");
  EXPECT_TRUE(t.noteUnreadable(kA, "bad", 0).newContent) << "its unreadable content is forgotten";
}

TEST(FileTable, ShownParseAndItsLastSync) {
  struct Case {
    const char* name;
    std::int64_t rowHad;  // the row's last sync before
    std::int64_t syncedAt;
    bool justUploaded;
    std::int64_t want;
  };
  // An upload's time replaces the row's own; otherwise syncedAt is taken only by a row that has
  // none. So 60 fills a 0 but does not replace 50, though it is later.
  const Case cases[] = {
      {"just uploaded", 50, 70, true, 70},
      {"the state's time fills an empty row", 0, 60, false, 60},
      {"a row's own time stays", 50, 60, false, 50},
      {"no time anywhere", 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable t;
    t.reconcile({{kA, look(1, 1)}});
    if (c.rowHad) t.showParse(kA, parse("h0"), FileStatus::Synced, c.rowHad, true);
    t.setStatus(kA, FileStatus::Error, "boom");
    // The fault is set after the status, since setStatus clears it. Both must be there for
    // showParse to have something to wipe.
    t.setFault(kA, "unclosed table", true);
    t.showParse(kA, parse("h1", "Ash"), FileStatus::Syncing, c.syncedAt, c.justUploaded);
    const WatchedFileInfo* r = t.row(kA);
    EXPECT_EQ(r->LastSyncAt, c.want);
    EXPECT_EQ(r->Status, FileStatus::Syncing);
    EXPECT_EQ(r->DBName, "GrimtallyDB");
    EXPECT_EQ(r->LastError, "");
    EXPECT_EQ(r->Fault, "");
    EXPECT_FALSE(r->Damaged);
    ASSERT_TRUE(r->Guilds);
    EXPECT_EQ(r->Guilds->at(0).Name, "Ash");
    EXPECT_EQ(t.shownHash(kA), "h1");
  }
  // A parse that left a partition out for looking damaged shows so, whatever its status.
  FileTable damaged;
  ShownParse cut = parse("h2");
  cut.damage = "a byGuild name of 2000 bytes";
  damaged.showParse(kA, std::move(cut), FileStatus::Synced, 0, true);
  EXPECT_EQ(damaged.row(kA)->Status, FileStatus::Error);
  EXPECT_TRUE(damaged.row(kA)->Damaged);
  EXPECT_EQ(damaged.row(kA)->Fault, "a byGuild name of 2000 bytes");
  EXPECT_EQ(damaged.row(kA)->LastError,
            "This file looks damaged: a byGuild name of 2000 bytes. Nothing of that partition is "
            "sent.");

  // A parse shown for a file without a row makes one.
  FileTable t;
  t.showParse(kB, parse("h"), FileStatus::Synced, 5, false);
  ASSERT_TRUE(t.row(kB));
  EXPECT_EQ(t.row(kB)->Account, "ALT");
  EXPECT_EQ(t.row(kB)->LastSyncAt, 5);
}

TEST(FileTable, SyncingAndTheMarkPutBack) {
  FileTable t;
  t.reconcile({{kA, look(1, 1)}});
  t.setStatus(kA, FileStatus::WaitingSave, "still writing");
  // The mark holds status and message. restore applies it only while the row still shows Syncing,
  // so an error set in between is not hidden by an older state.
  const FileTable::Mark before = t.mark(kA);
  t.startSyncing(kA);
  EXPECT_TRUE(t.syncing());
  EXPECT_EQ(t.row(kA)->Status, FileStatus::Syncing);
  t.endSyncing();
  EXPECT_FALSE(t.syncing());
  EXPECT_EQ(t.row(kA)->Status, FileStatus::Syncing) << "the end changes no row";
  t.restore(kA, before);
  EXPECT_EQ(t.row(kA)->Status, FileStatus::WaitingSave);
  EXPECT_EQ(t.row(kA)->LastError, "still writing");

  // A row that moved on since is left as it is.
  t.startSyncing(kA);
  t.setStatus(kA, FileStatus::Error, "bad");
  t.restore(kA, before);
  EXPECT_EQ(t.row(kA)->Status, FileStatus::Error);

  // A file without a row: the table is still syncing, and nothing else happens.
  t.startSyncing(kB);
  EXPECT_TRUE(t.syncing());
  EXPECT_FALSE(t.row(kB));
}

TEST(FileTable, RowChangesTouchExistingRowsOnly) {
  FileTable t;
  t.reconcile({{kA, look(1, 1)}});
  t.setFault(kA, "unclosed table at line 2, column 1", true);
  t.setStatus(kA, FileStatus::Error, std::string(5000, 'x'));
  // The pointer is read again after setLook and setBatch, so those must change the row in place.
  const WatchedFileInfo* r = t.row(kA);
  EXPECT_EQ(r->Fault, "") << "a new status drops the fault";
  EXPECT_FALSE(r->Damaged);
  EXPECT_LE(r->LastError.size(), kShownErrorBytes + 3);
  t.setLook(kA, look(77, 300));
  t.setBatch(kA, 2, 9);
  EXPECT_EQ(r->SizeBytes, 77);
  EXPECT_EQ(r->ModTime, 300);
  EXPECT_EQ(r->Batch, 2);
  EXPECT_EQ(r->Batches, 9);

  // The unary plus turns each lambda into a plain function pointer; without it the four have
  // different types and the braced list cannot be looped over.
  for (auto change : {+[](FileTable& f) { f.setStatus(kB, FileStatus::Error, "x"); },
                      +[](FileTable& f) { f.setFault(kB, "x", true); },
                      +[](FileTable& f) { f.setLook(kB, look(1, 1)); },
                      +[](FileTable& f) { f.setBatch(kB, 1, 1); }}) {
    change(t);
    EXPECT_FALSE(t.row(kB));
  }
}

TEST(FileTable, UnreadableContentTurnsDamagedAfterTwoMinutes) {
  FileTable t;
  // The clock starts at 1000: 1119 is 119 s on and still too early, 1120 is exactly 120 s and
  // enough. No row is needed for this.
  auto v = t.noteUnreadable(kA, "cut", 1000);
  EXPECT_TRUE(v.newContent);
  EXPECT_FALSE(v.damaged);
  v = t.noteUnreadable(kA, "cut", 1119);
  EXPECT_FALSE(v.newContent);
  EXPECT_FALSE(v.damaged);
  v = t.noteUnreadable(kA, "cut", 1120);
  EXPECT_TRUE(v.damaged);
  EXPECT_TRUE(v.firstDamaged);
  v = t.noteUnreadable(kA, "cut", 1200);
  EXPECT_TRUE(v.damaged);
  EXPECT_FALSE(v.firstDamaged) << "said once";

  // Other content starts the clock again; forgetting does too.
  v = t.noteUnreadable(kA, "cut more", 1300);
  EXPECT_TRUE(v.newContent);
  EXPECT_FALSE(v.damaged);
  t.forgetUnreadable(kA);
  // At 1500 the same content is 200 s old, so it would be past the limit had it not been
  // forgotten.
  EXPECT_TRUE(t.noteUnreadable(kA, "cut more", 1500).newContent);
}

}  // namespace
}  // namespace grimtally
