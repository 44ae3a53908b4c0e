#include "watcher/committed_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace grimtally {
namespace {

SyncState sent(std::string path, std::string hash) {
  SyncState s;
  s.FileHashes[path] = std::move(hash);
  s.MatchDigests["A:iron wolves|A|ana|19|WSG|1"] = "0123456789abcdef";
  s.SyncedBGKeys["bg"] = true;
  s.LastSyncAt = 7;
  return s;
}

TEST(CommittedState, CommitReplacesWhatIsStored) {
  CommittedState c(sent("/a.lua", "h1"));
  EXPECT_EQ(c.storedHash("/a.lua"), "h1");
  EXPECT_EQ(c.storedHash("/b.lua"), "");
  auto before = c.handle();
  c.commit(std::make_shared<const SyncState>(sent("/b.lua", "h2")));
  EXPECT_EQ(c.storedHash("/a.lua"), "");
  EXPECT_EQ(c.storedHash("/b.lua"), "h2");
  EXPECT_EQ(before->FileHashes.at("/a.lua"), "h1") << "a handle taken before keeps its state";
}

TEST(CommittedState, AFailedSaveIsWarnedOncePerSpell) {
  CommittedState c({});
  const Status ok;
  const Status failed = fail(Error("rename: no space"));
  EXPECT_FALSE(c.noteSave(ok, "/d/state.json"));

  auto line = c.noteSave(failed, "/d/state.json");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, "warn");
  EXPECT_EQ(line->message,
            "Could not save /d/state.json: rename: no space. What was sent is kept in memory and "
            "saved with the next upload; a restart before then sends those records again.");
  EXPECT_EQ(c.saveError(), line->message);
  EXPECT_FALSE(c.noteSave(failed, "/d/state.json")) << "shown, not logged again";
  EXPECT_FALSE(c.saveError().empty());

  line = c.noteSave(ok, "/d/state.json");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, "info");
  EXPECT_EQ(line->message, "Saved /d/state.json again.");
  EXPECT_EQ(c.saveError(), "");
}

TEST(CommittedState, RecordMemoryRestsOnDiskOnlyOnceSaved) {
  CommittedState c(sent("/a.lua", "h1"));
  EXPECT_FALSE(c.recordMemoryOnDisk());
  c.restRecordMemoryOnDisk();
  EXPECT_TRUE(c.recordMemoryOnDisk());
  EXPECT_TRUE(c.state().MatchDigests.empty());
  EXPECT_TRUE(c.state().SyncedBGKeys.empty());
  EXPECT_EQ(c.storedHash("/a.lua"), "h1") << "the file hashes stay";
  EXPECT_EQ(c.state().LastSyncAt, 7);

  c.commit(std::make_shared<const SyncState>(sent("/a.lua", "h2")));
  EXPECT_FALSE(c.recordMemoryOnDisk());
  EXPECT_FALSE(c.state().MatchDigests.empty());
  (void)c.noteSave(fail(Error("disk full")), "/d/state.json");
  EXPECT_FALSE(c.recordMemoryOnDisk()) << "unsaved, it stays in memory";
  (void)c.noteSave(Status{}, "/d/state.json");
  EXPECT_TRUE(c.recordMemoryOnDisk());
  EXPECT_TRUE(c.state().MatchDigests.empty());

  // Without the rest asked for, a save keeps everything in memory.
  CommittedState kept(sent("/a.lua", "h1"));
  (void)kept.noteSave(Status{}, "/d/state.json");
  EXPECT_FALSE(kept.recordMemoryOnDisk());
  EXPECT_FALSE(kept.state().MatchDigests.empty());
}

}  // namespace
}  // namespace grimtally
