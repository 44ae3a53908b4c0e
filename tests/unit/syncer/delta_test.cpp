#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/text.h"
#include "records/rules.h"
#include "support/standin.h"
#include "syncer/delta.h"

namespace grimtally {
namespace {

using grimtally::testing::Standin;
using nlohmann::json;

// Distinct i give distinct owners, and times 400 seconds apart. The match key divides the time by
// 180, so neighbouring rows also fall into different time slots and never share a key by accident.
// Tests that need colliding keys adjust T themselves. The cast widens i before the multiplication,
// so the product is computed in 64 bits.
SyncMatchInput matchRow(int i, std::int64_t bracket = 19) {
  SyncMatchInput m;
  m.Owner = cat("Player", i);
  m.Bracket = bracket;
  m.BG = "WSG";
  m.T = 1700000000 + static_cast<std::int64_t>(i) * 400;
  m.Start = m.T - 900;
  m.Dur = 900;
  m.KB = i % 7;
  return m;
}

// Names start with "Char" while match owners start with "Player", so profiles and rows built by
// these helpers never name the same player. Tests can then add the two counts to get the expected
// totalPlayers.
SyncProfileInput profile(int i) {
  SyncProfileInput p;
  p.Name = cat("Char", i);
  p.Level = 19;
  p.T = 1700000000 + i;
  return p;
}

// Winner and loser are the same in each duel; the Did alone tells them apart, because a duel with
// a Did is keyed by it and not by names and time. Two calls with the same i give the same key
// within one partition.
SyncDuelInput duel(int i) {
  SyncDuelInput d;
  d.Did = cat("duel-", i);
  d.Winner = "A";
  d.Loser = "B";
  d.T = 1700000000 + i;
  return d;
}

// The contract id identifies the record, as the Did does for duels, so a test can edit other
// fields such as Zone and get a changed record under an unchanged key.
SyncMakgoraInput makgora(int i) {
  SyncMakgoraInput m;
  m.ContractID = cat("contract-", i);
  m.Winner = "W";
  m.Loser = "L";
  m.T = 1700000000 + i;
  return m;
}

// The id becomes the key, so editing Message later makes the same note count as changed. Guild and
// faction matter only to tests where no partition can carry the notes and the client has to work
// out a destination from the notes themselves.
SyncFeedbackInput note(int i, std::string guild = "", std::string faction = "") {
  SyncFeedbackInput f;
  f.ID = cat("fb-", i);
  f.Category = "bug";
  f.GuildName = std::move(guild);
  f.Faction = std::move(faction);
  f.Source = "addon";
  f.Message = cat("note ", i);
  f.T = 1700000000 + i;
  return f;
}

template <typename R>
RecordList<R> listOf(const std::vector<R>& records) {
  RecordList<R> list;
  list.append(records);
  return list;
}

// Guild and faction are stored exactly as given, padding and long spellings included, so tests can
// observe how the sync trims " Iron Wolves " and turns "Alliance" into "A".
ParsedPartition partition(std::string guild, std::string faction, bool root = false) {
  ParsedPartition p;
  p.HomeGuild = std::move(guild);
  p.HomeFaction = std::move(faction);
  p.IsRoot = root;
  return p;
}

// Bodies come back in the order they were sent. Parsing makes checks independent of formatting,
// and malformed JSON throws, which fails the test. Tests that care about the exact bytes compare
// svc.bodies() directly instead.
std::vector<json> sentBodies(const Standin& svc) {
  std::vector<json> out;
  for (const auto& b : svc.bodies()) out.push_back(json::parse(b));
  return out;
}

struct Harness {
  Standin svc;
  std::shared_ptr<SyncClient> client;
  SyncState state;
  Harness() {
    client = NewSyncClient(svc.url(), "");
    // With a single attempt, a scripted reply is used up by one batch, so the position of a reply
    // in a script matches the position of the batch it answers, and request counts equal batch
    // counts.
    client->MaxAttempts = 1;
  }
  // The state each time it was to be saved before records went out, and how many requests
  // the stand-in had seen by then.
  std::vector<std::pair<SyncState, std::size_t>> saved;
  // Each pass on a parse of its own, as the pipeline's: SyncParsed releases what it sent.
  Result<SyncRunOutcome> sync(ParsedSavedVariables parsed, bool forceFull = false,
                              std::string_view guild = "", std::string_view faction = "") {
    // The pass works on the by-value parameter, so the caller's parse stays whole and can be
    // synced again. The state is passed by reference and updated in place. The last argument
    // records a copy of the state with the number of requests seen at that moment, which lets
    // tests prove that a save came before the sending.
    return client->SyncParsed(
        Context::background(), &parsed, state, guild, faction, forceFull, {},
        [this](const SyncState& s) { saved.emplace_back(s, svc.requests().size()); });
  }
};

// Counts entries by adding the comparison's result, 1 for a marked digest and 0 for a real one.
std::size_t unconfirmed(const StringMap& digests) {
  std::size_t n = 0;
  for (const auto& [k, d] : digests) n += d == kUnconfirmedDigest;
  return n;
}

// Pins the exact text of the keys. Stored digests are looked up by these strings, so a change in
// trimming, case or rounding would make records already sent look new and go out again.
TEST(CanonicalKeys, Table) {
  SyncMatchInput own;
  own.Owner = "  Thrall ";
  own.Bracket = 29;
  own.BG = " wsg";
  // The key holds the time divided by 180: 1799 / 180 gives 9, one second short of slot 10, so
  // rounding up would show in the expected key.
  own.T = 1799;
  SyncMatchInput enemy = own;
  enemy.IsEnemy = true;
  SyncMatchInput enemyWithFaction = enemy;
  enemyWithFaction.Faction = "A";
  SyncMatchInput early = own;
  early.T = -179;  // truncation toward zero, not floor

  SyncProfileInput prof;
  prof.Name = " Jaina ";
  SyncProfileInput profH = prof;
  profH.Faction = "H";

  SyncDuelInput byDid;
  byDid.Did = " d1";
  byDid.ID = "i1";
  SyncDuelInput byID;
  byID.ID = "i1";
  // The trailing space in the winner's name is the point: duel keys lower the case of names but
  // keep the space, so "Ann " and "Ann" give different keys. The makgora pair further down shows
  // the opposite rule, where trimming makes both spellings agree.
  SyncDuelInput byNames;
  byNames.Winner = "Ann ";
  byNames.Loser = "BOB";
  byNames.Bracket = 19;
  byNames.T = 44;
  SyncDuelInput byNamesTrimmed = byNames;
  byNamesTrimmed.Winner = "Ann";

  SyncMakgoraInput byCid;
  byCid.ContractID = "  c-9 ";
  SyncMakgoraInput mkNames;
  mkNames.Winner = " Ann ";
  mkNames.Loser = "Bob";
  mkNames.Bracket = 39;
  mkNames.T = 125;
  SyncMakgoraInput mkNamesTrimmed = mkNames;
  mkNamesTrimmed.Winner = "Ann";

  SyncFeedbackInput fbID;
  fbID.ID = " 77 ";
  SyncFeedbackInput fbNoID;
  fbNoID.CharName = " Ann ";
  fbNoID.Category = "Bug";
  fbNoID.T = 5;
  fbNoID.Message = "hi";
  SyncFeedbackInput fbEscaped = fbNoID;
  fbEscaped.Message = "a<b";

  // The guild is trimmed at its ends and lower-cased, the inner space stays, and the faction goes
  // in front. Match, profile, duel and makgora keys begin with this prefix, so the same record in
  // two guilds has two keys; feedback keys have no such prefix.
  const std::string pk = partitionKey("  Iron WOLVES ", "A");
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"partition key", pk, "A:iron wolves"},
      {"own row", matchCanonicalKey(pk, "A", own), "A:iron wolves|A|thrall|29|WSG|9"},
      {"enemy row in A is keyed H", matchCanonicalKey(pk, "A", enemy),
       "A:iron wolves|H|thrall|29|WSG|9"},
      {"enemy row in H is keyed A", matchCanonicalKey("H:x", "H", enemy), "H:x|A|thrall|29|WSG|9"},
      {"enemy row with its own faction", matchCanonicalKey(pk, "A", enemyWithFaction),
       "A:iron wolves|A|thrall|29|WSG|9"},
      {"negative time truncates toward zero", matchCanonicalKey(pk, "A", early),
       "A:iron wolves|A|thrall|29|WSG|0"},
      {"profile takes the partition faction", profileCanonicalKey(pk, "A", prof),
       "A:iron wolves|A|jaina"},
      {"profile keeps its own faction", profileCanonicalKey(pk, "A", profH),
       "A:iron wolves|H|jaina"},
      {"duel by did, unchanged", duelCanonicalKey(pk, byDid), "A:iron wolves|did: d1"},
      {"duel by id", duelCanonicalKey(pk, byID), "A:iron wolves|id:i1"},
      {"duel by names, not trimmed", duelCanonicalKey(pk, byNames), "A:iron wolves|ann |bob|19|2"},
      {"duel names without the space", duelCanonicalKey(pk, byNamesTrimmed),
       "A:iron wolves|ann|bob|19|2"},
      {"makgora by trimmed contract", makgoraCanonicalKey(pk, byCid), "A:iron wolves|cid:c-9"},
      {"makgora by trimmed names", makgoraCanonicalKey(pk, mkNames), "A:iron wolves|ann|bob|39|2"},
      {"makgora trims, so both agree", makgoraCanonicalKey(pk, mkNamesTrimmed),
       "A:iron wolves|ann|bob|39|2"},
      {"feedback by trimmed id", feedbackCanonicalKey(fbID), "id:77"},
      // sha256("\"hi\"") and sha256("\"\\u003c\"")-style inputs, computed independently.
      {"feedback without id", feedbackCanonicalKey(fbNoID), "ann|Bug|5|b49177e05868b7af"},
      {"feedback message digest uses the escaped form", feedbackCanonicalKey(fbEscaped),
       cat("ann|Bug|5|", hashJSONShort(R"("a\u003cb")"))},
      {"digest of empty input", hashJSONShort(""), "e3b0c44298fc1c14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Guards the escaped-message case above: if both spellings had the same digest, that case could
  // not tell which form was hashed.
  EXPECT_NE(hashJSONShort(R"("a\u003cb")"), hashJSONShort(R"("a<b")"));
}

// A null parse comes back as an error value with a fixed text instead of being dereferenced.
TEST(SyncParsed, NilParsedIsAnError) {
  SyncState state;
  auto client = NewSyncClient("http://127.0.0.1:1", "");
  auto r = client->SyncParsed(Context::background(), nullptr, state, "", "", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "nil parsed SavedVariables");
}

// Follows one partition through four passes on the same state: a first sync, an unchanged repeat,
// a single edit and a forced full sync. A batch holds at most 750 rows, so 751 rows are the
// smallest number that needs two.
TEST(SyncParsed, MatchRowsAndProfilesSpreadOverBatches) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  parsed.Uploader = "Thrall";
  auto part = partition(" Iron Wolves ", "Alliance");
  std::vector<SyncMatchInput> rows;
  std::vector<SyncProfileInput> profiles;
  // Rows 0 to 749 alternate between brackets 19 and 29, and row 750 alone has 39. The last batch
  // then holds only a 39 row, so finding all three brackets in it proves that they were gathered
  // over the whole partition and not from that batch.
  for (int i = 0; i < 751; ++i) rows.push_back(matchRow(i, i == 750 ? 39 : 19 + 10 * (i % 2)));
  for (int i = 0; i < 10; ++i) profiles.push_back(profile(i));
  part.Matches = listOf(rows);
  part.Profiles = listOf(profiles);
  parsed.Partitions.push_back(part);

  auto r = h.sync(parsed);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto bodies = sentBodies(h.svc);
  ASSERT_EQ(bodies.size(), 2u);

  const json& first = bodies[0];
  EXPECT_EQ(first["guildName"], "Iron Wolves");
  EXPECT_EQ(first["faction"], "A");
  EXPECT_EQ(first["source"], "desktop-autosync");
  EXPECT_EQ(first["uploader"], "Thrall");
  EXPECT_EQ(first["finalize"], false);
  EXPECT_EQ(first["matches"].size(), 750u);
  EXPECT_TRUE(first["profiles"].is_array() && first["profiles"].empty());
  // Totals and brackets belong to the finalizing batch. Earlier batches must leave the fields out
  // entirely, not send them as zero or empty.
  for (const char* k :
       {"totalPlayers", "totalMatches", "priorRowsChanged", "affectedBrackets", "duels"})
    EXPECT_FALSE(first.contains(k)) << k;

  // The last batch, byte for byte.
  SyncPayload want;
  want.GuildName = "Iron Wolves";
  want.Faction = "A";
  want.Source = "desktop-autosync";
  want.Uploader = "Thrall";
  want.Finalize = true;
  want.TotalPlayers = 761;  // 751 owners and 10 profile names
  want.TotalMatches = 751;
  want.PriorRowsChanged = 750;  // what the stand-in reported for the first batch
  want.AffectedBrackets = {19, 29, 39};
  want.Matches = {rows[750]};
  want.Profiles = profiles;
  ASSERT_EQ(h.svc.bodies()[1], encodeJSON(want));

  const auto& o = *r;
  ASSERT_EQ(o.Partitions.size(), 1u);
  EXPECT_EQ(o.Partitions[0].GuildName, "Iron Wolves");
  EXPECT_EQ(o.Partitions[0].MatchesSent, 751);
  EXPECT_EQ(o.Partitions[0].ProfilesSent, 10);
  EXPECT_EQ(o.Partitions[0].BatchesSent, 2);
  EXPECT_EQ(o.Partitions[0].RowsChanged, 761);
  EXPECT_TRUE(o.Partitions[0].Recomputed);
  EXPECT_EQ(o.TotalMatchesSent, 751);
  EXPECT_EQ(o.TotalRowsChanged, 761);
  EXPECT_EQ(o.TotalBatchesSent, 2);

  EXPECT_EQ(h.state.MatchDigests.size(), 751u);
  EXPECT_EQ(h.state.ProfileDigests.size(), 10u);
  EXPECT_EQ(h.state.TotalSyncedMatches, 751);
  EXPECT_EQ(h.state.SyncedBGKeys.count(uniqueBGKey(part.Matches[0])), 1u);
  EXPECT_EQ(h.state.TotalSyncedBGs, static_cast<std::int64_t>(h.state.SyncedBGKeys.size()));
  const std::string key0 = matchCanonicalKey("A:iron wolves", "A", part.Matches[0]);
  // The digest is taken over the record's own canonical encoding, so the stored value can be
  // recomputed here from the plain record.
  EXPECT_EQ(h.state.MatchDigests.at(key0), hashJSONShort(encodeJSON(rows[0])));

  // The same parse again sends nothing.
  h.svc.reset();
  // Works because h.state kept the digests of the first pass; the records are the same, so none
  // differs from its stored digest.
  auto again = h.sync(parsed);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(h.svc.requests().empty());
  ASSERT_EQ(again->Partitions.size(), 1u);
  EXPECT_TRUE(again->Partitions[0].SkippedUpToDate);
  EXPECT_EQ(again->TotalBatchesSent, 0);

  // One changed row goes alone.
  rows[5].Dmg = 12345;
  // Dmg is not part of the match key but is part of the encoding, so row 5 keeps its key and gets
  // a new digest.
  parsed.Partitions[0].Matches = listOf(rows);
  auto changed = h.sync(parsed);
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  auto one = sentBodies(h.svc);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0]["matches"].size(), 1u);
  EXPECT_EQ(one[0]["matches"][0]["dmg"], 12345);
  // The totals count what this pass sends, not what the partition holds: 1 and not 751.
  EXPECT_EQ(one[0]["totalMatches"], 1);

  // forceFull sends everything again, in as many batches as the counts need.
  h.svc.reset();
  auto full = h.sync(parsed, true);
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(sentBodies(h.svc).size(), 2u);
  EXPECT_EQ(full->TotalMatchesSent, 751);
  EXPECT_EQ(full->TotalProfilesSent, 10);
}

// The bodies are spliced from the encodings made for the digests; they must be exactly
// what encoding the batch's records afresh gives, also when unchanged records sit between
// the changed ones.
TEST(SyncParsed, EachBatchIsAnnouncedBeforeItGoesOut) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  auto wolves = partition("Iron Wolves", "A");
  // 1501 rows make three batches of 750, 750 and 1. The eleven notes queued below travel with this
  // partition and need only two batches of ten, so the rows decide the count.
  for (int i = 0; i < 1501; ++i) wolves.Matches.push_back(matchRow(i));
  auto storm = partition("Storm", "H");
  storm.Matches.push_back(matchRow(1));
  parsed.Partitions = {wolves, storm};
  for (int i = 0; i < 11; ++i) parsed.FeedbackQueue.push_back(note(i));
  std::vector<std::string> seen;
  // Appends the number of bodies received so far, which shows the order: batch 2/3 is announced
  // when exactly one body has arrived, before its own goes out.
  auto progress = [&](std::string_view guild, std::int64_t batch, std::int64_t batches) {
    seen.push_back(cat(guild, " ", batch, "/", batches, " after ", h.svc.bodies().size()));
  };
  // A copy, because the pass releases the records it sends and the same parse is needed whole for
  // the refused run below.
  ParsedSavedVariables sent = parsed;
  auto r = h.client->SyncParsed(Context::background(), &sent, h.state, "", "", false, progress);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"Iron Wolves 1/3 after 0", "Iron Wolves 2/3 after 1",
                                            "Iron Wolves 3/3 after 2", "Storm 1/1 after 3"}));

  // A refused batch is the last one announced.
  testing::StandinOptions failing;
  failing.always = R"({"status":400,"body":"no"})";
  Standin refusing(failing);
  ASSERT_TRUE(refusing.ok());
  auto client = NewSyncClient(refusing.url(), "");
  SyncState state;
  seen.clear();
  EXPECT_FALSE(client->SyncParsed(Context::background(), &parsed, state, "", "", false, progress));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("Iron Wolves 1/3")) << seen[0];
}

// Compares request bytes with a fresh encoding of the expected payload, first for a full batch and
// then for one where changed records are picked from among unchanged ones. Field order, omitted
// fields and separators all have to agree.
TEST(SyncParsed, BodiesAreTheCanonicalEncodingOfTheirRecords) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  parsed.Uploader = "Thrall";
  auto part = partition("Iron Wolves", "A");
  std::vector<SyncMatchInput> rows;
  std::vector<SyncProfileInput> profiles;
  std::vector<SyncDuelInput> duels;
  std::vector<SyncMakgoraInput> makgoras;
  std::vector<SyncFeedbackInput> notes;
  for (int i = 0; i < 751; ++i) rows.push_back(matchRow(i));
  for (int i = 0; i < 3; ++i) profiles.push_back(profile(i));
  for (int i = 0; i < 3; ++i) duels.push_back(duel(i));
  for (int i = 0; i < 2; ++i) makgoras.push_back(makgora(i));
  for (int i = 0; i < 12; ++i) notes.push_back(note(i));
  // Builds the record lists anew from the plain vectors. It has to run after the vectors are
  // edited and before the next sync, or the pass would work on the old records.
  auto readAs = [&] {
    part.Matches = listOf(rows);
    part.Profiles = listOf(profiles);
    part.Duels = listOf(duels);
    part.Makgoras = listOf(makgoras);
    parsed.Partitions = {part};
    parsed.FeedbackQueue = listOf(notes);
  };
  readAs();

  // Sets the fields common to each batch of this partition. Totals and brackets are left to the
  // caller, since they belong to the last batch only.
  auto head = [](bool last) {
    SyncPayload p;
    p.GuildName = "Iron Wolves";
    p.Faction = "A";
    p.Source = "desktop-autosync";
    p.Uploader = "Thrall";
    p.Finalize = last;
    return p;
  };

  ASSERT_TRUE(h.sync(parsed).has_value());
  ASSERT_EQ(h.svc.bodies().size(), 2u);
  SyncPayload first = head(false);
  // The first batch takes the first 750 rows and the first ten of twelve notes. Profiles, duels
  // and makgoras are absent because they fit in the last batch and wait for it.
  first.Matches.assign(rows.begin(), rows.begin() + 750);
  first.Feedback.assign(notes.begin(), notes.begin() + 10);
  EXPECT_EQ(h.svc.bodies()[0], encodeJSON(first));

  // The chosen rows lie near the start, in the middle and at the very end, with long unchanged
  // stretches between them. None of the edits in this block touches a field that makes up a key,
  // so the records count as changed rather than new.
  for (int i : {3, 500, 750}) rows[i].Dmg = 100 + i;
  profiles[1].GS = 77;
  duels[2].Zone = "Durotar";
  makgoras[0].Zone = "Elwynn Forest";
  notes[4].Message = "edited";
  readAs();
  h.svc.reset();
  ASSERT_TRUE(h.sync(parsed).has_value());
  ASSERT_EQ(h.svc.bodies().size(), 1u);
  SyncPayload want = head(true);
  // Player3, Player500, Player750 and Char1: four names among the records sent. Duel and makgora
  // names are not counted.
  want.TotalPlayers = 4;
  want.TotalMatches = 3;
  // This pass has one batch, so no earlier batch could have reported changed rows.
  want.PriorRowsChanged = 0;
  want.AffectedBrackets = {19};
  want.Matches = {rows[3], rows[500], rows[750]};
  want.Profiles = {profiles[1]};
  want.Duels = {duels[2]};
  want.Makgoras = {makgoras[0]};
  want.Feedback = {notes[4]};
  EXPECT_EQ(h.svc.bodies()[0], encodeJSON(want));
}

// Shows how each kind is divided: 450 profiles and 50 makgoras at most per batch, with duels on
// the last one. What fits in the last batch waits for it; only the excess goes earlier, so 451
// profiles become 450 and 1, while 50 makgoras next to 751 rows become 0 and 50.
TEST(SyncParsed, BatchShapesByKind) {
  struct Case {
    const char* name;
    int matches, profiles, duels, makgoras;
    // One entry per expected batch. The length therefore also states how many batches the case
    // must produce, so both lists of a case need the same length, with zeros where a batch carries
    // none.
    std::vector<std::size_t> profilesPerBatch, makgorasPerBatch;
    bool duelsOnLastOnly;
  };
  const Case cases[] = {
      {"451 profiles", 0, 451, 0, 0, {450, 1}, {0, 0}, false},
      {"450 profiles fit the last batch", 0, 450, 0, 0, {450}, {0}, false},
      {"51 makgoras and 3 duels", 0, 0, 3, 51, {0, 0}, {50, 1}, true},
      {"3 duels alone", 0, 0, 3, 0, {0}, {0}, true},
      {"50 makgoras with 751 rows ride the last batch", 751, 0, 0, 50, {0, 0}, {0, 50}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.svc.ok());
    ParsedSavedVariables parsed;
    auto part = partition("Horde Heroes", "H");
    for (int i = 0; i < c.matches; ++i) part.Matches.push_back(matchRow(i));
    for (int i = 0; i < c.profiles; ++i) part.Profiles.push_back(profile(i));
    for (int i = 0; i < c.duels; ++i) part.Duels.push_back(duel(i));
    for (int i = 0; i < c.makgoras; ++i) part.Makgoras.push_back(makgora(i));
    parsed.Partitions.push_back(part);

    auto r = h.sync(parsed);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto bodies = sentBodies(h.svc);
    ASSERT_EQ(bodies.size(), c.profilesPerBatch.size());
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      const json& body = bodies[b];
      const bool last = b + 1 == bodies.size();
      EXPECT_EQ(body["finalize"], last);
      EXPECT_EQ(body["profiles"].size(), c.profilesPerBatch[b]) << "batch " << b;
      // An empty makgora list is left out of the body, and reading a missing key through a const
      // json reference is not allowed, so contains has to be asked first. Profiles and matches
      // need no such check, since they are present even when empty.
      EXPECT_EQ(body.contains("makgoras") ? body["makgoras"].size() : 0u, c.makgorasPerBatch[b])
          << "batch " << b;
      EXPECT_TRUE(body["matches"].is_array());
      EXPECT_EQ(body.contains("duels"), last && c.duels > 0) << "batch " << b;
      EXPECT_EQ(body.contains("totalMatches"), last);
    }
    const json& last = bodies.back();
    if (c.duels > 0) {
      EXPECT_EQ(last["duels"].size(), static_cast<std::size_t>(c.duels));
    }
    EXPECT_EQ(last["totalMatches"], c.matches);
    // The sum is right because owners and profile names from the helpers never coincide. Duels and
    // makgoras add no players, so those cases expect 0.
    EXPECT_EQ(last["totalPlayers"], c.matches + (c.profiles > 0 ? c.profiles : 0));
    // Brackets come from match rows alone; without rows the field is omitted, although
    // totalMatches is still sent as 0.
    EXPECT_EQ(last.contains("affectedBrackets"), c.matches > 0);
    EXPECT_EQ(r->Partitions[0].DuelsSent, c.duels);
    EXPECT_EQ(r->Partitions[0].MakgorasSent, c.makgoras);
    EXPECT_EQ(h.state.DuelDigests.size(), static_cast<std::size_t>(c.duels));
    EXPECT_EQ(h.state.MakgoraDigests.size(), static_cast<std::size_t>(c.makgoras));
  }
}

TEST(SyncParsed, FeedbackTravelsWithTheFirstCompletePartition) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  auto first = partition("Iron Wolves", "A");
  first.Matches.push_back(matchRow(1));
  auto second = partition("Night Watch", "H");
  second.Matches.push_back(matchRow(2));
  parsed.Partitions = {first, second};
  // Stores both partitions' digests, so that the next pass finds nothing new in the first one.
  ASSERT_TRUE(h.sync(parsed).has_value());

  // The first partition has nothing new; the second one has one new row.
  parsed.Partitions[1].Matches.push_back(matchRow(3));
  for (int i = 0; i < 11; ++i) parsed.FeedbackQueue.push_back(note(i));
  h.svc.reset();
  auto r = h.sync(parsed);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto bodies = sentBodies(h.svc);
  // Eleven notes make two batches for Iron Wolves, 10 and 1, and the new row makes one for Night
  // Watch. A partition without new records is still sent when it carries the notes.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["guildName"], "Iron Wolves");
  EXPECT_EQ(bodies[0]["feedback"].size(), 10u);
  EXPECT_EQ(bodies[0]["finalize"], false);
  EXPECT_EQ(bodies[1]["guildName"], "Iron Wolves");
  EXPECT_EQ(bodies[1]["feedback"].size(), 1u);
  EXPECT_EQ(bodies[1]["feedback"][0]["id"], "fb-10");
  EXPECT_EQ(bodies[1]["matches"].size(), 0u);
  EXPECT_EQ(bodies[1]["finalize"], true);
  EXPECT_EQ(bodies[2]["guildName"], "Night Watch");
  EXPECT_FALSE(bodies[2].contains("feedback"));
  EXPECT_EQ(bodies[2]["matches"].size(), 1u);
  ASSERT_EQ(r->Partitions.size(), 2u);
  EXPECT_EQ(r->Partitions[0].FeedbackSent, 11);
  // Carrying notes counts as sending, so the partition is not reported as up to date even though
  // its rows were.
  EXPECT_FALSE(r->Partitions[0].SkippedUpToDate);
  EXPECT_EQ(r->Partitions[1].FeedbackSent, 0);
  EXPECT_EQ(r->TotalFeedbackSent, 11);
  EXPECT_EQ(h.state.FeedbackDigests.size(), 11u);
}

// With no partition to carry them, the notes get a destination and an outcome entry of their own.
// A given fallback comes first, then what the notes say.
TEST(SyncParsed, FeedbackOnItsOwn) {
  struct Case {
    const char* name;
    std::vector<SyncFeedbackInput> notes;
    std::string fallbackGuild, fallbackFaction;
    std::string wantGuild, wantFaction;
    bool skipped;
  };
  // Guild and faction are searched for separately. In the second case "X" is too short, so the
  // guild comes from note 2, while the first known faction is in note 3; "Third" and the later "A"
  // come too late. A missing guild has a placeholder, a missing faction has none, and then nothing
  // is sent.
  const Case cases[] = {
      {"fallbacks win",
       {note(1, "Other Guild", "H")},
       " Iron Wolves ",
       "alliance",
       "Iron Wolves",
       "A",
       false},
      {"first usable guild and faction of the notes",
       {note(1, "X", ""), note(2, " Night Watch ", ""), note(3, "Third", "horde"),
        note(4, "", "A")},
       "",
       "",
       "Night Watch",
       "H",
       false},
      {"single-character guild becomes the placeholder",
       {note(1, "Q", "A")},
       "",
       "",
       "Unclaimed / Scoreboard",
       "A",
       false},
      {"no faction anywhere",
       {note(1, "Night Watch", ""), note(2, "", "Neutral")},
       "",
       "",
       "Night Watch",
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.svc.ok());
    ParsedSavedVariables parsed;
    parsed.Uploader = "Ann";
    parsed.FeedbackQueue = listOf(c.notes);
    auto r = h.sync(parsed, false, c.fallbackGuild, c.fallbackFaction);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->Partitions.size(), 1u);
    EXPECT_EQ(r->Partitions[0].GuildName, c.wantGuild);
    EXPECT_EQ(r->Partitions[0].Faction, c.wantFaction);
    EXPECT_EQ(r->Partitions[0].SkippedIncomplete, c.skipped);
    auto bodies = sentBodies(h.svc);
    // Skipped notes must leave no digest behind, or a later pass that does know the faction would
    // take them for sent.
    if (c.skipped) {
      EXPECT_TRUE(bodies.empty());
      EXPECT_TRUE(h.state.FeedbackDigests.empty());
      EXPECT_EQ(r->TotalFeedbackSent, 0);
      continue;
    }
    ASSERT_EQ(bodies.size(), 1u);
    const json& b = bodies[0];
    EXPECT_EQ(b["guildName"], c.wantGuild);
    EXPECT_EQ(b["faction"], c.wantFaction);
    EXPECT_EQ(b["uploader"], "Ann");
    EXPECT_EQ(b["finalize"], true);
    EXPECT_TRUE(b["profiles"].empty() && b["matches"].empty());
    EXPECT_EQ(b["feedback"].size(), c.notes.size());
    // A body with notes alone finalizes without totals or brackets, unlike the last batch of a
    // partition, which has totals even when they are zero.
    for (const char* k :
         {"totalPlayers", "totalMatches", "priorRowsChanged", "affectedBrackets", "duels"})
      EXPECT_FALSE(b.contains(k)) << k;
    EXPECT_EQ(r->TotalFeedbackSent, static_cast<std::int64_t>(c.notes.size()));
    EXPECT_EQ(r->TotalBatchesSent, 1);
    EXPECT_EQ(h.state.FeedbackDigests.size(), c.notes.size());
  }
}

TEST(SyncParsed, FeedbackOnItsOwnInBatchesOfTen) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  // A non-root partition without a guild cannot carry the notes, even with fallbacks set.
  auto orphan = partition("", "A");
  orphan.Matches.push_back(matchRow(1));
  parsed.Partitions.push_back(orphan);
  for (int i = 0; i < 21; ++i) parsed.FeedbackQueue.push_back(note(i));
  auto r = h.sync(parsed, false, "Iron Wolves", "A");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto bodies = sentBodies(h.svc);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["feedback"].size(), 10u);
  EXPECT_EQ(bodies[1]["feedback"].size(), 10u);
  EXPECT_EQ(bodies[2]["feedback"].size(), 1u);
  EXPECT_EQ(bodies[0]["finalize"], false);
  EXPECT_EQ(bodies[2]["finalize"], true);
  // The orphan keeps its own entry, marked incomplete, and the notes get a second one under the
  // fallback guild. The row was not sent, so no match digest may be stored for it.
  ASSERT_EQ(r->Partitions.size(), 2u);
  EXPECT_TRUE(r->Partitions[0].SkippedIncomplete);
  EXPECT_EQ(r->Partitions[1].GuildName, "Iron Wolves");
  EXPECT_EQ(r->Partitions[1].BatchesSent, 3);
  EXPECT_EQ(r->TotalBatchesSent, 3);
  EXPECT_TRUE(h.state.MatchDigests.empty());
}

// Only a root partition may borrow the fallback guild and faction, and only for values it lacks. A
// partition is complete when its guild has at least two characters and its faction is known.
TEST(SyncParsed, GuildAndFactionFallbacks) {
  struct Case {
    const char* name;
    ParsedPartition part;
    std::string fallbackGuild, fallbackFaction;
    std::string wantGuild, wantFaction;
    bool incomplete;
  };
  // A root named "Q" keeps that name and is skipped: the fallback fills a missing guild, not one
  // that is too short. "Äö" passes because length is counted in code points; its four UTF-8 bytes
  // play no part.
  const Case cases[] = {
      {"root borrows both", partition("", "", true), " Iron Wolves ", "Horde", "Iron Wolves", "H",
       false},
      {"root keeps its own", partition("Night Watch", "A", true), "Iron Wolves", "H", "Night Watch",
       "A", false},
      {"non-root borrows nothing", partition("", "", false), "Iron Wolves", "H", "", "", true},
      {"single-character guild", partition("Q", "A", true), "Iron Wolves", "H", "Q", "A", true},
      {"unknown faction", partition("Night Watch", "Neutral", false), "", "", "Night Watch", "",
       true},
      {"two code points suffice", partition("Äö", "A", false), "", "", "Äö", "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.svc.ok());
    ParsedSavedVariables parsed;
    auto part = c.part;
    // The row is needed for the outcome checks, since a partition without records gets no entry,
    // as the end of this test shows.
    part.Matches.push_back(matchRow(1));
    parsed.Partitions.push_back(part);
    auto r = h.sync(parsed, false, c.fallbackGuild, c.fallbackFaction);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->Partitions.size(), 1u);
    EXPECT_EQ(r->Partitions[0].GuildName, c.wantGuild);
    EXPECT_EQ(r->Partitions[0].Faction, c.wantFaction);
    EXPECT_EQ(r->Partitions[0].SkippedIncomplete, c.incomplete);
    auto bodies = sentBodies(h.svc);
    EXPECT_EQ(bodies.size(), c.incomplete ? 0u : 1u);
    EXPECT_EQ(h.state.MatchDigests.size(), c.incomplete ? 0u : 1u);
    if (!c.incomplete && !bodies.empty()) {
      EXPECT_EQ(bodies[0]["guildName"], c.wantGuild);
    }
  }

  // A partition with no records and nothing to carry gets no outcome entry at all.
  Harness h;
  ParsedSavedVariables empty;
  empty.Partitions.push_back(partition("Iron Wolves", "A"));
  auto r = h.sync(empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Partitions.empty());
}

// A giant guild name goes up whole, but the error that names it shows only its start.
TEST(SyncParsed, AFailureNamesAGiantGuildShortened) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  std::string guild;
  while (guild.size() < 200000) guild += "Z\u00e9d ";
  // Ends the name with a letter. The loop leaves a trailing space, which trimming would remove,
  // and the uploaded name would then differ from this one.
  guild += "end";
  ParsedSavedVariables parsed;
  auto p = partition(guild, "A");
  p.Matches.push_back(matchRow(1));
  parsed.Partitions = {p};
  h.svc.script(R"([{"status":400,"body":"nope"}])");
  auto r = h.sync(parsed);
  ASSERT_FALSE(r.has_value());
  const std::string shown = shownName(guild);
  EXPECT_LE(shown.size(), kShownNameBytes + 3);
  EXPECT_EQ(r.error().text(), "sync " + shown + " (A) batch 1/1 failed: HTTP 400: nope");
  auto requests = h.svc.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of about 200,000
  // bytes each.
  EXPECT_TRUE(nlohmann::json::parse(requests[0].body)["guildName"] == guild)
      << "the upload carries the whole name";
}

// What the service accepted stays: the partitions whose batches all went through. The keys of
// what went out without the whole partition going through are unconfirmed, so they go again.
TEST(SyncParsed, FailingBatchKeepsWhatWasAcceptedAndTheRestUnconfirmed) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  // Version v of two partitions: every record's content moves with v, its key does not.
  auto version = [](int v) {
    ParsedSavedVariables parsed;
    auto alpha = partition("Alpha Guild", "A");
    for (int i = 0; i < 3; ++i) {
      SyncMatchInput m = matchRow(i);
      m.Dmg = v;
      alpha.Matches.push_back(m);
    }
    auto beta = partition("Beta Guild", "H");
    for (int i = 0; i < 751; ++i) {
      // Offset by 100 so that Beta's owners and times differ from Alpha's. With 751 rows Beta
      // needs two batches, which allows one to be accepted and the other refused.
      SyncMatchInput m = matchRow(100 + i);
      m.Dmg = v;
      beta.Matches.push_back(m);
    }
    SyncProfileInput p = profile(1);
    p.Level = 19 + v;
    beta.Profiles.push_back(p);
    parsed.Partitions = {alpha, beta};
    SyncFeedbackInput n = note(1);
    n.Message = cat("note version ", v);
    parsed.FeedbackQueue.push_back(n);
    return parsed;
  };
  ASSERT_TRUE(h.sync(version(0)).has_value());
  EXPECT_TRUE(h.saved.empty()) << "nothing sent before: nothing to mark";
  // A copy of the state after version 0, kept so that the digests Alpha commits later can be shown
  // to be new ones.
  const SyncState first = h.state;

  // Alpha's batch and Beta's first go through; Beta's second is refused.
  h.svc.reset();
  h.svc.script(R"([{}, {}, {"status":400,"body":"nope"}])");
  auto r = h.sync(version(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sync Beta Guild (H) batch 2/2 failed: HTTP 400: nope");
  EXPECT_TRUE(isNonRetryable(r.error()));
  // No key is new in version 1, so the size stays 754. All 751 of Beta's rows are unconfirmed,
  // including the 750 whose batch was accepted, because digests are committed for a whole
  // partition at a time.
  EXPECT_EQ(h.state.MatchDigests.size(), 3u + 751u);
  EXPECT_EQ(unconfirmed(h.state.MatchDigests), 751u);
  EXPECT_EQ(h.state.TotalSyncedMatches, 754) << "every one of them was sent once";
  for (const auto& [k, d] : h.state.MatchDigests) {
    const bool alpha = k.starts_with("A:alpha guild|");
    // Checks both directions at once: an Alpha key must have a real digest, and any other key must
    // have the mark.
    EXPECT_EQ(alpha, d != kUnconfirmedDigest) << k;
    if (alpha) {
      EXPECT_NE(d, first.MatchDigests.at(k)) << "Alpha holds its new digests";
    }
  }
  EXPECT_EQ(unconfirmed(h.state.ProfileDigests), 1u);
  EXPECT_EQ(unconfirmed(h.state.FeedbackDigests), 0u) << "it travelled with Alpha";
  EXPECT_NE(h.state.FeedbackDigests, first.FeedbackDigests);

  // Both partitions' keys were saved as unconfirmed once, before anything went out.
  ASSERT_EQ(h.saved.size(), 1u);
  // Zero requests at the moment of saving. If the process stopped in the middle of sending, the
  // saved state would already say that these records have to go again.
  EXPECT_EQ(h.saved[0].second, 0u);
  EXPECT_EQ(unconfirmed(h.saved[0].first.MatchDigests), 754u);
  EXPECT_EQ(unconfirmed(h.saved[0].first.ProfileDigests), 1u);
  // The note is marked together with the partitions although it goes out with Alpha; its mark is
  // replaced when Alpha is committed.
  EXPECT_EQ(unconfirmed(h.saved[0].first.FeedbackDigests), 1u);

  // The next pass resends only what was not committed.
  h.svc.reset();
  auto again = h.sync(version(1));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto bodies = sentBodies(h.svc);
  // Beta's 751 rows again need two batches. The mark differs from any record's digest here, so the
  // rows go out although their content is the same as in the failed pass.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["guildName"], "Beta Guild");
  EXPECT_EQ(bodies[1]["guildName"], "Beta Guild");
  EXPECT_TRUE(again->Partitions[0].SkippedUpToDate);
  EXPECT_EQ(h.state.TotalSyncedMatches, 754);
  EXPECT_EQ(unconfirmed(h.state.MatchDigests) + unconfirmed(h.state.ProfileDigests), 0u);
}

// A record new to the state needs no mark: nothing says it was sent. A first pass that fails
// leaves the state with what went through, and no mark anywhere.
TEST(SyncParsed, AFailedFirstPassMarksNothing) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  auto alpha = partition("Alpha Guild", "A");
  alpha.Matches.push_back(matchRow(1));
  auto beta = partition("Beta Guild", "H");
  beta.Matches.push_back(matchRow(2));
  parsed.Partitions = {alpha, beta};
  h.svc.script(R"([{}, {"status":400,"body":"nope"}])");
  ASSERT_FALSE(h.sync(parsed).has_value());
  EXPECT_TRUE(h.saved.empty());
  // Only Alpha's row is stored. Beta's has no entry at all, which is enough for the next pass to
  // treat it as new.
  EXPECT_EQ(h.state.MatchDigests.size(), 1u);
  EXPECT_EQ(unconfirmed(h.state.MatchDigests), 0u);
}

// The partitions saved as unconfirmed together are selected together, against the state as
// the ones before them left it: two partitions of one guild are never in one group, so the
// second still sees what the first committed. A file of many partitions saves once.
TEST(SyncParsed, PartitionsGoOutInGroupsThatSelectAsOneAtATimeWould) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  auto version = [](int v) {
    ParsedSavedVariables parsed;
    // Fifty guilds with one row each, then the first guild again with its old row and a new one:
    // 51 partitions and 51 distinct keys.
    for (int g = 0; g < 50; ++g) {
      auto p = partition(cat("Guild ", g), "A");
      SyncMatchInput m = matchRow(g);
      m.Dmg = v;
      p.Matches.push_back(m);
      parsed.Partitions.push_back(p);
    }
    auto again = partition("Guild 0", "A");  // the first guild once more, with its row
    SyncMatchInput same = matchRow(0), other = matchRow(500);
    same.Dmg = other.Dmg = v;
    again.Matches.push_back(same);
    again.Matches.push_back(other);
    parsed.Partitions.push_back(again);
    return parsed;
  };
  for (int v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    h.svc.reset();
    // Cleared on each round, so after the loop the list holds only the saves of the second round.
    h.saved.clear();
    auto r = h.sync(version(v));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto bodies = sentBodies(h.svc);
    ASSERT_EQ(bodies.size(), 51u);
    // Both rows of the repeated guild differ from the state at the start of the pass, but row 0
    // was committed by the first group, so only row 500 is left.
    EXPECT_EQ(bodies[50]["matches"].size(), 1u) << "the row Guild 0 sent already is not sent again";
    EXPECT_EQ(unconfirmed(h.state.MatchDigests), 0u);
    EXPECT_EQ(h.state.TotalSyncedMatches, 51);
  }
  // The second time every row goes again: one save for the fifty guilds, one for the guild
  // that comes again.
  ASSERT_EQ(h.saved.size(), 2u);
  EXPECT_EQ(h.saved[0].second, 0u);
  // Fifty requests came before the second save: the whole first group was sent and committed
  // before the repeated guild was selected and marked.
  EXPECT_EQ(h.saved[1].second, 50u);
  // Row 500 of Guild 0 is in the state too, but it belongs to the next group, so it is not among
  // the marks yet.
  EXPECT_EQ(unconfirmed(h.saved[0].first.MatchDigests), 50u);

  // Nothing to send: nothing to save.
  h.saved.clear();
  ASSERT_TRUE(h.sync(version(1)).has_value());
  EXPECT_TRUE(h.saved.empty());
}

TEST(SyncParsed, FailingFeedbackBatchAndCancellation) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  for (int i = 0; i < 12; ++i) parsed.FeedbackQueue.push_back(note(i));
  // The second reply has status 200 but reports failure in its body, which must count as a failed
  // batch just like an error status.
  h.svc.script(R"([{}, {"okFalse":true}])");
  auto r = h.sync(parsed, false, "Iron Wolves", "A");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "sync feedback Iron Wolves (A) batch 2/2 failed: HTTP 200: sync rejected by server");
  // The first ten notes were accepted, yet none is recorded: notes sent on their own are committed
  // together or not at all.
  EXPECT_TRUE(h.state.FeedbackDigests.empty());

  ParsedSavedVariables one;
  auto part = partition("Iron Wolves", "A");
  part.Matches.push_back(matchRow(1));
  one.Partitions.push_back(part);
  auto ctx = Context::withCancel(Context::background());
  // Cancelled before the call, so the first batch already fails. The error still names the
  // partition and batch, and its kind lets callers tell a cancellation from a refusal.
  ctx.cancel();
  auto c = h.client->SyncParsed(ctx, &one, h.state, "", "", false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "sync Iron Wolves (A) batch 1/1 failed: context canceled");
  EXPECT_EQ(c.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(h.state.MatchDigests.empty());
}

TEST(SyncParsed, SharedKeysWithinAndAcrossPartitions) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  auto alpha = partition("Alpha Guild", "A");
  SyncMatchInput a = matchRow(1);
  SyncMatchInput b = a;
  // a.T is 1700000400, which is 120 seconds into slot 9444446. Ten seconds more is still below
  // 180, so both rows get the same key while Dmg and T give them different digests.
  b.T = a.T + 10;  // same quotient by 180: the same key
  b.Dmg = 999;
  alpha.Matches = {a, b};
  alpha.Duels.push_back(duel(7));
  auto beta = partition("Beta Guild", "A");
  beta.Duels.push_back(duel(7));
  parsed.Partitions = {alpha, beta};

  auto r = h.sync(parsed);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto bodies = sentBodies(h.svc);
  ASSERT_EQ(bodies.size(), 2u);
  // Both rows go out, since each is compared with the state from before the pass and not with the
  // other. Only one digest is stored for the shared key.
  EXPECT_EQ(bodies[0]["matches"].size(), 2u);
  EXPECT_EQ(bodies[0]["duels"].size(), 1u);
  EXPECT_EQ(bodies[1]["duels"].size(), 1u);
  ASSERT_EQ(h.state.MatchDigests.size(), 1u);
  EXPECT_EQ(h.state.MatchDigests.begin()->second, hashJSONShort(encodeJSON(b)));
  // The same Did in two guilds counts as two duels, because the key begins with the partition.
  EXPECT_EQ(h.state.DuelDigests.size(), 2u);
  EXPECT_EQ(h.state.DuelDigests.count("A:alpha guild|did:duel-7"), 1u);
  EXPECT_EQ(h.state.DuelDigests.count("A:beta guild|did:duel-7"), 1u);

  // The stored digest is the later row's, so the earlier row counts as changed next time.
  h.svc.reset();
  auto again = h.sync(parsed);
  ASSERT_TRUE(again.has_value());
  auto resent = sentBodies(h.svc);
  ASSERT_EQ(resent.size(), 1u);
  ASSERT_EQ(resent[0]["matches"].size(), 1u);
  EXPECT_EQ(resent[0]["matches"][0]["t"], a.T);
}

// A player counts once however the name is spelt and in whatever order the rows come.
TEST(SyncParsed, TotalPlayersCountsEachNameOnce) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  ParsedSavedVariables parsed;
  auto part = partition("Iron Wolves", "A");
  // Equal names are partly separated by others, so counting changes between neighbours would give
  // too many. Trimmed and lower-cased, the eight rows hold ana, bob and cy; "BOB" among the
  // profiles adds nobody, and Dee makes four.
  const char* owners[] = {"Ana", "Ana", "Bob", "ana ", " ANA", "Bob", "Ana", "Cy"};
  for (int i = 0; i < 8; ++i) {
    SyncMatchInput m = matchRow(i);
    m.Owner = owners[i];
    part.Matches.push_back(m);
  }
  SyncProfileInput bob = profile(1), dee = profile(2);
  bob.Name = "BOB";
  dee.Name = "Dee";
  part.Profiles = {bob, dee};
  parsed.Partitions.push_back(part);

  ASSERT_TRUE(h.sync(parsed).has_value());
  auto bodies = sentBodies(h.svc);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["totalPlayers"], 4);  // ana, bob, cy, dee
}

// Rows against key order, each key three times, merged into digests already held: every key
// ends with the digest of its last row, and the keys held before stay.
TEST(SyncParsed, LastRowOfEachKeyWinsWhenMergedIntoHeldDigests) {
  Harness h;
  ASSERT_TRUE(h.svc.ok());
  // The first held key resembles one of player20's but has time slot 1, far from the slots of the
  // rows below, so it must survive the merge. The other sorts after all of Alpha's keys.
  h.state.MatchDigests = {{"A:alpha guild|A|player20|19|WSG|1", "held"},
                          {"Z:elsewhere", "held too"}};
  StringMap want = h.state.MatchDigests;
  auto row = [](int i, int round) {
    SyncMatchInput m = matchRow(i);
    // Dividing and multiplying by 180 goes back to the start of the slot. Adding at most 2 stays
    // inside it, so the three rounds share a key, while Dmg differs: for row 40 it is 40, 140 and
    // 240.
    m.T = m.T / 180 * 180 + round;  // the same key every round
    m.Dmg = round * 100 + i;
    return m;
  };
  ParsedSavedVariables parsed;
  auto alpha = partition("Alpha Guild", "A");
  for (int round = 0; round < 3; ++round)
    for (int i = 40; i > 0; --i) alpha.Matches.push_back(row(i, round));
  parsed.Partitions = {alpha};
  // Round 2 comes last in the list, so its rows supply the expected digests. These 40 entries join
  // the two held ones.
  for (int i = 1; i <= 40; ++i) {
    const SyncMatchInput last = row(i, 2);
    want[matchCanonicalKey(partitionKey("Alpha Guild", "A"), "A", last)] =
        hashJSONShort(encodeJSON(last));
  }

  auto r = h.sync(parsed);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(h.state.MatchDigests, want);
  // The total follows the number of keys held, 42, and not the 120 rows that were sent.
  EXPECT_EQ(h.state.TotalSyncedMatches, static_cast<std::int64_t>(want.size()));
}

}  // namespace
}  // namespace grimtally
