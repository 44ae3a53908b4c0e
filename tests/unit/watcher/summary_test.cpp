#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watcher/watcher.h"

namespace grimtally {
namespace {

// The counts are positional, in the order matches, profiles, duels, Mak'goras, feedback: part("A",
// 1, 0, 0, 1) sent one match and one Mak'gora.
SyncPartitionOutcome part(std::string guild, std::int64_t matches = 0, std::int64_t profiles = 0,
                          std::int64_t duels = 0, std::int64_t makgoras = 0,
                          std::int64_t feedback = 0, bool skippedIncomplete = false) {
  SyncPartitionOutcome p;
  p.GuildName = std::move(guild);
  p.MatchesSent = matches;
  p.ProfilesSent = profiles;
  p.DuelsSent = duels;
  p.MakgorasSent = makgoras;
  p.FeedbackSent = feedback;
  p.SkippedIncomplete = skippedIncomplete;
  return p;
}

// Totals are the sums of the partitions plus `extraFeedback` sent outside any partition.
SyncRunOutcome outcome(std::vector<SyncPartitionOutcome> parts, std::int64_t rowsChanged = 0,
                       std::int64_t extraFeedback = 0) {
  SyncRunOutcome o;
  for (const auto& p : parts) {
    o.TotalMatchesSent += p.MatchesSent;
    o.TotalProfilesSent += p.ProfilesSent;
    o.TotalDuelsSent += p.DuelsSent;
    o.TotalMakgorasSent += p.MakgorasSent;
    o.TotalFeedbackSent += p.FeedbackSent;
  }
  // Added to the total alone, so a run can have sent something while no partition counts as a
  // sender: outcome({part("Ash")}, 0, 1) totals 1, yet Ash's own FeedbackSent stays 0.
  o.TotalFeedbackSent += extraFeedback;
  o.TotalRowsChanged = rowsChanged;
  // Moved last because the loop above still reads `parts`.
  o.Partitions = std::move(parts);
  return o;
}

TEST(BuildSyncSummary, EverySentenceForm) {
  struct Case {
    const char* name;
    std::string label;
    SyncRunOutcome o;
    std::string want;
  };
  // The totals select the form. With nothing sent it is "Up to date"; with changed rows it is
  // "live updates"; matches, profiles or duels without changed rows give "checked"; Mak'goras or
  // feedback alone give "uploaded". Names are merged ignoring case only where synced guilds are
  // listed, keeping the first spelling; senders repeat, and a partition that sent nothing is left
  // out beside one that did.
  const Case cases[] = {
      {"nothing sent names the synced guilds once, ignoring case", "Account Main",
       outcome({part("Iron Wolves"), part("iron wolves"), part("Ash"), part("")}),
       "Up to date for <Iron Wolves>, <Ash> (0 new records)."},
      {"nothing sent, every partition incomplete: the source label", "Account Main",
       outcome({part("Iron Wolves", 0, 0, 0, 0, 0, true)}),
       "Up to date for Account Main (0 new records)."},
      {"nothing sent and nothing to name", "", outcome({part("")}),
       "Up to date for Grimtally data (0 new records)."},
      {"live updates", "Account Main", outcome({part("Iron Wolves", 3, 2), part("Ash")}, 5),
       "Synced <Iron Wolves>: +3 matches, 2 profiles (5 live updates on grimtally.gg)."},
      {"live updates with extras, senders not de-duplicated", "x",
       outcome({part("A", 1, 0, 0, 1), part("A", 0, 0, 0, 0, 2)}, 1),
       "Synced <A>, <A>: +1 matches, 0 profiles, 1 Mak'gora, 2 feedback notes (1 live updates on "
       "grimtally.gg)."},
      {"records checked, nothing changed", "x", outcome({part("A", 3, 0, 0, 2)}),
       "Synced <A> (3 matches, 0 profiles, 2 Mak'goras checked \u2014 ladder already up to date)."},
      {"only duels sent", "x", outcome({part("A", 0, 0, 4)}),
       "Synced <A> (0 matches, 0 profiles checked \u2014 ladder already up to date)."},
      {"one Mak'gora alone", "x", outcome({part("A", 0, 0, 0, 1)}),
       "Synced <A>: 1 Mak'gora uploaded to grimtally.gg."},
      {"extras alone, several", "x", outcome({part("A", 0, 0, 0, 3, 1)}),
       "Synced <A>: 3 Mak'goras, 1 feedback note uploaded to grimtally.gg."},
      {"feedback sent outside a partition falls back to the synced guilds", "Account Main",
       outcome({part("Ash")}, 0, 1), "Synced <Ash>: 1 feedback note uploaded to grimtally.gg."},
      {"feedback sent outside any named partition: the source label", "Account Main",
       outcome({}, 0, 2), "Synced Account Main: 2 feedback notes uploaded to grimtally.gg."},
      {"everything empty", "", outcome({}, 0, 2),
       "Synced Grimtally data: 2 feedback notes uploaded to grimtally.gg."},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(buildSyncSummary(c.label, c.o), c.want) << c.name;
}

// The comparison is on text, so the digest must come out as 64 lowercase hex digits.
TEST(Sha256HexBytes, KnownDigests) {
  EXPECT_EQ(sha256HexBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256HexBytes("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace grimtally
