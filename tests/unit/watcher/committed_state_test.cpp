/*
 * Tests the holder of what has already been sent. It keeps a light part that can be read directly
 * and a packed whole that is unpacked on demand; an upload changes its own unpacked copy, and
 * commit then puts a new packed state in place. Whether that state reached the disk is reported
 * apart from this, through noteSave, which turns save results into log lines and a current error.
 */
#include "watcher/committed_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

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
  const PackedState before = c.packed();
  c.commit(PackedState::pack(sent("/b.lua", "h2")));
  // Commit replaces and does not merge: the hash of /a.lua is gone, and a path without a hash
  // gives an empty string.
  EXPECT_EQ(c.storedHash("/a.lua"), "");
  EXPECT_EQ(c.storedHash("/b.lua"), "h2");
  EXPECT_EQ(before.unpack().FileHashes.at("/a.lua"), "h1") << "a copy taken before keeps its state";
}

TEST(CommittedState, AFailedSaveIsWarnedOncePerSpell) {
  CommittedState c({});
  const Status ok;
  const Status failed = fail(Error("rename: no space"));
  // A success with no failure before it gives no line; only a change between working and failing
  // does.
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

  // The first success after a failure ends the spell, with one info line and the error cleared.
  line = c.noteSave(ok, "/d/state.json");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, "info");
  EXPECT_EQ(line->message, "Saved /d/state.json again.");
  EXPECT_EQ(c.saveError(), "");
}

TEST(CommittedState, HoldsTheRecordMemoryPackedAndGivesItBackWhole) {
  const SyncState full = sent("/a.lua", "h1");
  CommittedState c(full);
  EXPECT_TRUE(c.state().MatchDigests.empty()) << "the light part holds no record memory";
  EXPECT_EQ(c.state().FileHashes, full.FileHashes);
  EXPECT_EQ(c.state().LastSyncAt, 7);
  EXPECT_EQ(encodeState(c.packed().unpack()), encodeState(full));

  // A copy unpacked is the upload's own: changing it changes nothing committed.
  SyncState working = c.packed().unpack();
  working.MatchDigests.clear();
  EXPECT_EQ(encodeState(c.packed().unpack()), encodeState(full));

  SyncState next = full;
  // sent() leaves this map empty, so the commit has to carry a newly filled one as well.
  next.ProfileDigests["A:iron wolves|A|ana"] = "fedcba9876543210";
  c.commit(PackedState::pack(next));
  EXPECT_EQ(encodeState(c.packed().unpack()), encodeState(next));
}

TEST(PackedState, AnUnpackedCopyIsIndependent) {
  SyncState s;
  s.FileHashes["a"] = "1";
  s.MatchDigests["m"] = "d";
  s.SyncedBGKeys["k"] = true;
  s.TotalSyncedMatches = 1;
  s.LastSyncSummary = "sum";
  // The source is moved from here, so the checks below compare with literals and not with s.
  const PackedState packed = PackedState::pack(std::move(s));
  SyncState c = packed.unpack();
  // One copy gets an edit, a removal and an addition; the second unpack must show none of the
  // three.
  c.FileHashes["a"] = "2";
  c.MatchDigests.clear();
  c.SyncedBGKeys["k2"] = true;
  const SyncState again = packed.unpack();
  EXPECT_EQ(again.FileHashes.at("a"), "1");
  EXPECT_EQ(again.MatchDigests.size(), 1u);
  EXPECT_FALSE(again.SyncedBGKeys.contains("k2"));
  EXPECT_EQ(c.TotalSyncedMatches, 1);
  EXPECT_EQ(c.LastSyncSummary, "sum");
}

}  // namespace
}  // namespace grimtally
