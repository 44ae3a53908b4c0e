/*
 * Tests that the digest maps and battleground keys of a SyncState survive being packed and take
 * less room that way. take moves them out of the state, leaving its other members, and restoreInto
 * writes them back, into the same state or a fresh one.
 */
#include "watcher/record_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace grimtally {
namespace {

// Every form a key or a value can take in state.json, the usual and the hand-written.
SyncState everyForm() {
  SyncState s;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    s.MatchDigests["A:iron wolves|A|ana" + n + "|19|WSG|" + n] = "0123456789abcdef";
    s.MatchDigests["H:\xe4\xb8\xad\xe6\x96\x87|H|bo|29|AB|" + n] = "ffffffffffffffff";
    s.SyncedBGKeys["19:WSG:ana" + n + ":" + n] = true;
  }
  // Starts like the loop's keys but has no number after ana, so it parts from them in the middle
  // of a field.
  s.MatchDigests["A:iron wolves|A|ana|19|WSG|1"] = "0000000000000000";
  // None of these four is 16 lower-case hex digits. Packed as a plain number, "0123" would lose
  // its length and the capitals their case, so each must be kept as text.
  s.ProfileDigests["A:iron wolves|A|ana"] = "ABCDEF0123456789";  // not lower-case
  s.ProfileDigests["A:iron wolves|A|bo"] = "";                   // empty
  s.ProfileDigests["A:iron wolves|A|cy"] = "0123";               // short
  s.ProfileDigests["A:iron wolves|A|dy"] = "0123456789abcdefg";  // long
  s.DuelDigests["A:iron wolves|did:d1"] = "1111111111111111";
  s.DuelDigests["|starts with a bar"] = "2222222222222222";
  s.DuelDigests[""] = "3333333333333333";
  s.MakgoraDigests["A:iron wolves|cid:c1"] = "4444444444444444";
  s.FeedbackDigests["id:fb0"] = "5555555555555555";  // no bar at all
  s.FeedbackDigests["ana|bug|1700000000|0123456789abcdef"] = "6666666666666666";
  // A key held with false differs from a key not held, and must come back as an entry.
  s.SyncedBGKeys["kept false"] = false;
  s.SyncedBGKeys["a|b"] = true;
  s.FileHashes["/a.lua"] = "h";
  s.TotalSyncedMatches = 601;
  s.LastSyncSummary = "Synced <Iron Wolves>";
  return s;
}

TEST(RecordMemory, GivesBackExactlyWhatItTook) {
  const SyncState before = everyForm();
  SyncState state = before;
  const RecordMemory m = RecordMemory::take(state);
  EXPECT_FALSE(m.empty());
  for (const StringMap* map : {&state.MatchDigests, &state.ProfileDigests, &state.DuelDigests,
                               &state.MakgoraDigests, &state.FeedbackDigests}) {
    EXPECT_TRUE(map->empty());
  }
  EXPECT_TRUE(state.SyncedBGKeys.empty());
  EXPECT_EQ(state.FileHashes, before.FileHashes) << "the rest stays where it is";

  m.restoreInto(state);
  EXPECT_EQ(state.MatchDigests, before.MatchDigests);
  EXPECT_EQ(state.ProfileDigests, before.ProfileDigests);
  EXPECT_EQ(state.DuelDigests, before.DuelDigests);
  EXPECT_EQ(state.MakgoraDigests, before.MakgoraDigests);
  EXPECT_EQ(state.FeedbackDigests, before.FeedbackDigests);
  EXPECT_EQ(state.SyncedBGKeys, before.SyncedBGKeys);
  // The encoded text also covers members not compared one by one, such as the total and the
  // summary.
  EXPECT_EQ(encodeState(state), encodeState(before));

  SyncState again;
  m.restoreInto(again);
  EXPECT_EQ(again.MatchDigests, before.MatchDigests) << "it can be given back more than once";

  SyncState none;
  EXPECT_TRUE(RecordMemory::take(none).empty());
}

// The point of packing: far less than the maps it came from. Keys of one partition and one
// character share most of their bytes with the key before them.
TEST(RecordMemory, HoldsAKeyInFewerBytesThanItsText) {
  SyncState s;
  std::size_t keyBytes = 0;
  for (int i = 0; i < 20000; ++i) {
    // Eight keys in a row share a name (i / 8), so neighbours differ only in the match number at
    // the end.
    std::string key = "A:grimtally elite|A|brann" + std::to_string(i / 8) + "|19|WG|" +
                      std::to_string(9453990 + i);
    // Counted before the move, after which the key's length is no longer known.
    keyBytes += key.size();
    s.MatchDigests[std::move(key)] = "1d2277ca77a1ede3";
  }
  const RecordMemory m = RecordMemory::take(s);
  EXPECT_LT(m.bytes(), keyBytes / 2);
}

}  // namespace
}  // namespace grimtally
