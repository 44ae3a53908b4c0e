#include "syncer/delta.h"

#include <algorithm>
#include <set>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/sha256.h"
#include "records/parsed.h"
#include "records/rules.h"

namespace grimtally {

namespace {

constexpr std::size_t kMatchesPerBatch = 750;
constexpr std::size_t kProfilesPerBatch = 450;
constexpr std::size_t kMakgorasPerBatch = 50;
constexpr std::size_t kFeedbackPerBatch = 10;
constexpr std::string_view kSource = "desktop-autosync";

template <typename R, typename KeyFn>
ChangedRecords selectChanged(const RecordList<R>& records, const StringMap& digests, bool forceFull,
                             KeyFn keyOf) {
  ChangedRecords out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string key = keyOf(records[i]);
    const std::string_view encoded = records.encoded(i);
    std::string digest = hashJSONShort(encoded);
    if (!forceFull) {
      auto it = digests.find(key);
      if (it != digests.end() && it->second == digest) continue;
    }
    if (out.empty()) out.reserve(records.size() - i);
    out.add(i, key, digest, encoded);
  }
  return out;
}

void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Before a selection goes out, the keys it sends anew say that no answer came yet. A key the
// state does not hold yet is sent again anyway; only the digest of a record sent before could
// make its old content look sent. Gives whether any key was marked.
bool markUnconfirmed(const ChangedRecords& sel, StringMap& digests) {
  bool marked = false;
  std::string key;  // one buffer for every lookup
  for (std::size_t i = 0; i < sel.size(); ++i) {
    key.assign(sel.key(i));
    auto it = digests.find(key);
    if (it == digests.end() || it->second == kUnconfirmedDigest) continue;
    it->second = kUnconfirmedDigest;
    marked = true;
  }
  return marked;
}

// Once committed, the selection's keys and digests are the state's.
void commit(const ChangedRecords& sel, StringMap& digests) {
  for (std::size_t i = 0; i < sel.size(); ++i)
    digests.insert_or_assign(std::string(sel.key(i)), std::string(sel.digest(i)));
}

// Rounds up: 750 records at 750 a batch make 1 batch, 751 make 2 and none make 0. kAllInOne must
// not be passed as `per`, since the sum would wrap around.
std::size_t batchesFor(std::size_t n, std::size_t per) { return (n + per - 1) / per; }

// Batch b of a kind: `per` records a batch from the first batch on when more than `per`
// changed (match rows always), otherwise all of them on the last batch.
std::string batchOf(const ChangedRecords& sel, std::size_t b, std::size_t per, bool last,
                    bool alwaysSpread = false) {
  if (alwaysSpread || sel.size() > per) return sel.encoded(b * per, b * per + per);
  return last ? sel.encoded(0, sel.size()) : std::string();
}

void addTotals(SyncRunOutcome& run, const SyncPartitionOutcome& o) {
  run.TotalMatchesSent += o.MatchesSent;
  run.TotalProfilesSent += o.ProfilesSent;
  run.TotalDuelsSent += o.DuelsSent;
  run.TotalMakgorasSent += o.MakgorasSent;
  run.TotalFeedbackSent += o.FeedbackSent;
  run.TotalRowsChanged += o.RowsChanged;
  run.TotalBatchesSent += o.BatchesSent;
}

// The wrapping of a batch's failure: "sync %s (%s) batch %d/%d failed: %w".
std::string batchFailure(std::string_view what, std::string_view guild, std::string_view faction,
                         std::size_t b, std::size_t n) {
  return cat(what, " ", shownName(guild), " (", faction, ") batch ", b + 1, "/", n, " failed: %w");
}

}  // namespace

void ChangedRecords::reserve(std::size_t n) {
  Index.reserve(n);
  Encoded.reserve(n);
  keyEnds_.reserve(n);
  digests_.reserve(n);
}

void ChangedRecords::add(std::size_t index, std::string_view key, std::string_view digest,
                         std::string_view encoded) {
  Index.push_back(index);
  Encoded.push_back(encoded);
  keys_.append(key);
  keyEnds_.push_back(keys_.size());
  auto& d = digests_.emplace_back();
  digest.copy(d.data(), d.size());
}

std::string_view ChangedRecords::key(std::size_t i) const {
  const std::size_t from = i == 0 ? 0 : keyEnds_[i - 1];
  return std::string_view(keys_).substr(from, keyEnds_[i] - from);
}

std::string ChangedRecords::encoded(std::size_t from, std::size_t to) const {
  to = std::min(to, size());
  std::string out;
  if (from >= to) return out;
  std::size_t bytes = to - from - 1;
  for (std::size_t i = from; i < to; ++i) bytes += Encoded[i].size();
  out.reserve(bytes);
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out.push_back(',');
    out.append(Encoded[i]);
  }
  return out;
}

std::string hashJSONShort(std::string_view encodedJSON) {
  return hexPrefix(sha256(encodedJSON), 8);
}

std::string partitionKey(std::string_view guild, std::string_view faction) {
  return cat(faction, ":", trimLower(guild));
}

std::string matchCanonicalKey(std::string_view pk, std::string_view partitionFaction,
                              const MatchFields& m) {
  std::string_view letter = m.Faction;
  if (letter.empty()) {
    if (m.IsEnemy)
      letter = partitionFaction == "A" ? "H" : "A";
    else
      letter = partitionFaction;
  }
  return cat(pk, "|", letter, "|", trimLower(m.Owner), "|", m.Bracket, "|", trimUpper(m.BG), "|",
             m.T / 180);
}

std::string profileCanonicalKey(std::string_view pk, std::string_view partitionFaction,
                                const ProfileFields& p) {
  std::string_view faction = p.Faction.empty() ? partitionFaction : std::string_view(p.Faction);
  return cat(pk, "|", faction, "|", trimLower(p.Name));
}

// The first identifier present decides, and the "did:" and "id:" prefixes keep the two kinds from
// colliding. Without either, the names and a slot of 15 tell duels apart: T = 44 falls into slot
// 2, T = 45 into slot 3.
std::string duelCanonicalKey(std::string_view pk, const SyncDuelInput& d) {
  if (!d.Did.empty()) return cat(pk, "|did:", d.Did);
  if (!d.ID.empty()) return cat(pk, "|id:", d.ID);
  return cat(pk, "|", toLower(d.Winner), "|", toLower(d.Loser), "|", d.Bracket, "|", d.T / 15);
}

// A ContractID of blanks counts as absent. The key then rests on both names, the bracket and a
// slot of 60.
std::string makgoraCanonicalKey(std::string_view pk, const SyncMakgoraInput& m) {
  if (auto cid = trimSpace(m.ContractID); !cid.empty()) return cat(pk, "|cid:", cid);
  return cat(pk, "|", trimLower(m.Winner), "|", trimLower(m.Loser), "|", m.Bracket, "|", m.T / 60);
}

// No partition key goes in, because a note may travel with whichever partition is complete first
// and must still be recognised on the next run. Without an ID, T is used unrounded and the message
// enters as its digest, which keeps the key short.
std::string feedbackCanonicalKey(const SyncFeedbackInput& f) {
  if (auto id = trimSpace(f.ID); !id.empty()) return cat("id:", id);
  std::string message;
  appendJsonString(message, f.Message);
  return cat(trimLower(f.CharName), "|", f.Category, "|", f.T, "|", hashJSONShort(message));
}

PartitionSelection selectPartition(const ParsedPartition& part, const SyncState& state,
                                   std::string_view fallbackGuild, std::string_view fallbackFaction,
                                   bool forceFull) {
  PartitionSelection s;
  s.Guild = std::string(trimSpace(part.HomeGuild));
  s.Faction = cleanFaction(part.HomeFaction);
  // Only the account's own root partition may borrow the configured guild and faction.
  if (part.IsRoot) {
    if (s.Guild.empty()) s.Guild = std::string(trimSpace(fallbackGuild));
    if (s.Faction.empty()) s.Faction = cleanFaction(fallbackFaction);
  }
  s.Complete = runeCount(s.Guild) >= 2 && isFactionLetter(s.Faction);
  if (!s.Complete) return s;

  s.Key = partitionKey(s.Guild, s.Faction);
  const std::string& pk = s.Key;
  const std::string& pf = s.Faction;
  s.Matches = selectChanged(part.Matches, state.MatchDigests, forceFull,
                            [&](const MatchFields& m) { return matchCanonicalKey(pk, pf, m); });
  s.Profiles =
      selectChanged(part.Profiles, state.ProfileDigests, forceFull,
                    [&](const ProfileFields& p) { return profileCanonicalKey(pk, pf, p); });
  s.Duels = selectChanged(part.Duels, state.DuelDigests, forceFull,
                          [&](const SyncDuelInput& d) { return duelCanonicalKey(pk, d); });
  s.Makgoras = selectChanged(part.Makgoras, state.MakgoraDigests, forceFull,
                             [&](const SyncMakgoraInput& m) { return makgoraCanonicalKey(pk, m); });
  return s;
}

ChangedRecords selectChangedFeedback(const RecordList<SyncFeedbackInput>& notes,
                                     const SyncState& state, bool forceFull) {
  return selectChanged(notes, state.FeedbackDigests, forceFull,
                       [](const SyncFeedbackInput& f) { return feedbackCanonicalKey(f); });
}

namespace {

// What the last batch of a partition tells about its chosen matches and profiles. Sorted
// lists, not hash sets: one allocation each, and the battleground keys then go into the
// state's ordered map in order.
struct PartitionTotals {
  std::vector<std::string> bgKeys;
  std::vector<std::string> players;
  std::set<std::int64_t> brackets;
};

PartitionTotals totalsOf(const ParsedPartition& part, const PartitionSelection& sel) {
  PartitionTotals t;
  t.bgKeys.reserve(sel.Matches.size());
  t.players.reserve(sel.Matches.size() + sel.Profiles.size());
  const CompactText<16>* lastOwner = nullptr;  // a character's matches mostly come in a row
  for (std::size_t i : sel.Matches.Index) {
    const MatchFields& m = part.Matches[i];
    t.bgKeys.push_back(uniqueBGKey(m));
    t.brackets.insert(m.Bracket);
    if (lastOwner == nullptr || std::string_view(*lastOwner) != std::string_view(m.Owner))
      t.players.push_back(trimLower(m.Owner));
    lastOwner = &m.Owner;
  }
  for (std::size_t i : sel.Profiles.Index) t.players.push_back(trimLower(part.Profiles[i].Name));
  sortUnique(t.bgKeys);
  sortUnique(t.players);
  return t;
}

// Feedback counts as a change, so a partition with no new records of its own is still sent when it
// carries the notes.
bool nothingChanged(const PartitionSelection& sel, const ChangedRecords& feedback) {
  return sel.Matches.empty() && sel.Profiles.empty() && sel.Duels.empty() && sel.Makgoras.empty() &&
         feedback.empty();
}

SyncPayload payloadHead(std::string_view guild, std::string_view faction, std::string_view uploader,
                        bool last) {
  SyncPayload head;
  head.GuildName = std::string(guild);
  head.Faction = std::string(faction);
  head.Source = std::string(kSource);
  head.Uploader = std::string(uploader);
  head.Finalize = last;
  return head;
}

// Sends a partition's selection and `feedback` batch after batch, counting into `out`; the
// last batch carries the totals and the duels.
Status uploadPartition(const SyncClient& client, const Context& ctx, const PartitionSelection& sel,
                       const ChangedRecords& feedback, const PartitionTotals& totals,
                       std::string_view uploader, const BatchProgress& progress,
                       SyncPartitionOutcome& out) {
  const std::size_t M = sel.Matches.size(), P = sel.Profiles.size(), D = sel.Duels.size(),
                    K = sel.Makgoras.size(), F = feedback.size();
  const std::size_t n = std::max({batchesFor(M, kMatchesPerBatch), batchesFor(P, kProfilesPerBatch),
                                  batchesFor(K, kMakgorasPerBatch),
                                  batchesFor(F, kFeedbackPerBatch), std::size_t{1}});
  out.MatchesSent = static_cast<std::int64_t>(M);
  out.ProfilesSent = static_cast<std::int64_t>(P);
  out.DuelsSent = static_cast<std::int64_t>(D);
  out.MakgorasSent = static_cast<std::int64_t>(K);
  out.FeedbackSent = static_cast<std::int64_t>(F);

  for (std::size_t b = 0; b < n; ++b) {
    const bool last = b + 1 == n;
    SyncPayload head = payloadHead(sel.Guild, sel.Faction, uploader, last);
    const std::string matches = batchOf(sel.Matches, b, kMatchesPerBatch, last, true);
    const std::string profiles = batchOf(sel.Profiles, b, kProfilesPerBatch, last);
    const std::string makgoras = batchOf(sel.Makgoras, b, kMakgorasPerBatch, last);
    const std::string notes = batchOf(feedback, b, kFeedbackPerBatch, last);
    std::string duels;
    if (last) {
      head.TotalPlayers = static_cast<std::int64_t>(totals.players.size());
      head.TotalMatches = static_cast<std::int64_t>(M);
      head.PriorRowsChanged = out.RowsChanged;
      head.AffectedBrackets.assign(totals.brackets.begin(), totals.brackets.end());
      duels = sel.Duels.encoded(0, sel.Duels.size());
    }
    const EncodedRecordLists lists{.Profiles = profiles,
                                   .Matches = matches,
                                   .Duels = duels,
                                   .Makgoras = makgoras,
                                   .Feedback = notes};

    if (progress)
      progress(sel.Guild, static_cast<std::int64_t>(b + 1), static_cast<std::int64_t>(n));
    auto resp = client.postBodyWithRetry(ctx, encodeJSON(head, lists));
    if (!resp) return fail(resp.error().wrap(batchFailure("sync", sel.Guild, sel.Faction, b, n)));
    ++out.BatchesSent;
    if (resp->Ingested) out.RowsChanged += resp->Ingested->RowsChanged;
    if (last) out.Recomputed = resp->Recomputed;
  }
  return {};
}

// Once every batch of the partition is accepted, the state learns its digests and keys.
void commitPartition(PartitionSelection& sel, PartitionTotals& totals, SyncState& state) {
  commit(sel.Matches, state.MatchDigests);
  commit(sel.Profiles, state.ProfileDigests);
  commit(sel.Duels, state.DuelDigests);
  commit(sel.Makgoras, state.MakgoraDigests);
  // Each key right after the one before: into an empty map, no key searches it.
  auto at = state.SyncedBGKeys.end();
  // The keys come sorted and unique from totalsOf, which is what makes the running position a
  // useful hint. When the map already holds keys between them the hint may be off, which costs a
  // search but not correctness.
  for (auto& k : totals.bgKeys)
    at = std::next(state.SyncedBGKeys.insert_or_assign(at, std::move(k), true));
  // The totals are taken from the map sizes after the merge, so a record that was sent again under
  // a known key does not count twice.
  state.TotalSyncedMatches = static_cast<std::int64_t>(state.MatchDigests.size());
  state.TotalSyncedBGs = static_cast<std::int64_t>(state.SyncedBGKeys.size());
}

// Where notes that no complete partition took go: the fallbacks, else what the notes
// themselves say, else the unclaimed guild.
std::pair<std::string, std::string> feedbackHome(const ChangedRecords& feedback,
                                                 const RecordList<SyncFeedbackInput>& notes,
                                                 std::string_view fallbackGuild,
                                                 std::string_view fallbackFaction) {
  std::string guild(trimSpace(fallbackGuild));
  std::string faction = cleanFaction(fallbackFaction);
  for (std::size_t i : feedback.Index) {
    const SyncFeedbackInput& f = notes[i];
    if (guild.empty()) {
      if (auto g = trimSpace(f.GuildName); runeCount(g) >= 2) guild = std::string(g);
    }
    if (faction.empty()) {
      if (auto c = cleanFaction(f.Faction); isFactionLetter(c)) faction = c;
    }
  }
  if (runeCount(guild) < 2) guild = std::string(kUnclaimedGuild);
  return {std::move(guild), std::move(faction)};
}

// The notes on their own, batch after batch, under the guild and faction feedbackHome gives.
Status uploadFeedbackAlone(const SyncClient& client, const Context& ctx,
                           const ParsedSavedVariables& parsed, ChangedRecords& feedback,
                           std::string_view fallbackGuild, std::string_view fallbackFaction,
                           const BatchProgress& progress, const StateSaver& beforePost,
                           SyncState& state, SyncRunOutcome& run) {
  auto [guild, faction] =
      feedbackHome(feedback, parsed.FeedbackQueue, fallbackGuild, fallbackFaction);
  SyncPartitionOutcome out;
  out.GuildName = guild;
  out.Faction = faction;
  if (!isFactionLetter(faction)) {
    out.SkippedIncomplete = true;
    run.Partitions.push_back(std::move(out));
    return {};
  }
  out.FeedbackSent = static_cast<std::int64_t>(feedback.size());
  if (markUnconfirmed(feedback, state.FeedbackDigests) && beforePost) beforePost(state);
  const std::size_t n = batchesFor(feedback.size(), kFeedbackPerBatch);
  for (std::size_t b = 0; b < n; ++b) {
    SyncPayload head = payloadHead(guild, faction, parsed.Uploader, b + 1 == n);
    const std::string notes =
        feedback.encoded(b * kFeedbackPerBatch, b * kFeedbackPerBatch + kFeedbackPerBatch);
    EncodedRecordLists lists;
    lists.Feedback = notes;
    if (progress) progress(guild, static_cast<std::int64_t>(b + 1), static_cast<std::int64_t>(n));
    auto resp = client.postBodyWithRetry(ctx, encodeJSON(head, lists));
    if (!resp) return fail(resp.error().wrap(batchFailure("sync feedback", guild, faction, b, n)));
    ++out.BatchesSent;
  }
  commit(feedback, state.FeedbackDigests);
  run.TotalFeedbackSent += out.FeedbackSent;
  run.TotalBatchesSent += out.BatchesSent;
  run.Partitions.push_back(std::move(out));
  return {};
}

// One partition of a group: planned together, their keys saved as unconfirmed at once.
struct Planned {
  ParsedPartition* part;
  PartitionSelection sel;
  bool carries = false;  // the feedback travels with it
};

// The records chosen for one group: their keys are held twice until they are committed (in
// the selection and as unconfirmed in the state). One save of state.json per group keeps a
// file of many small partitions from saving it once per partition, a pass's cost growing with
// its square.
constexpr std::size_t kGroupRecords = std::size_t{1} << 16;

}  // namespace

Result<SyncRunOutcome> SyncClient::SyncParsed(const Context& ctx, ParsedSavedVariables* parsed,
                                              SyncState& state, std::string_view fallbackGuild,
                                              std::string_view fallbackFaction, bool forceFull,
                                              const BatchProgress& progress,
                                              const StateSaver& beforePost) const {
  if (parsed == nullptr) return fail("nil parsed SavedVariables");
  SyncRunOutcome run;

  // The notes travel with the first complete partition that is sent.
  ChangedRecords feedback = selectChangedFeedback(parsed->FeedbackQueue, state, forceFull);
  // Whether a partition took the notes already (or there are none): one that takes them sends
  // and commits them, or the sync fails.
  bool feedbackPlaced = feedback.empty();
  const ChangedRecords noFeedback;

  std::vector<ParsedPartition>& parts = parsed->Partitions;
  for (std::size_t next = 0; next < parts.size();) {
    // A group of partitions in order. Each partition's selection is made against the state as
    // the partitions before it left it, so a group never holds two with the same key.
    std::vector<Planned> group;
    std::set<std::string> keys;
    std::size_t chosen = 0;
    while (next < parts.size() && (group.empty() || chosen < kGroupRecords)) {
      Planned p{&parts[next],
                selectPartition(parts[next], state, fallbackGuild, fallbackFaction, forceFull)};
      if (p.sel.Complete && !keys.insert(p.sel.Key).second) break;
      p.carries = p.sel.Complete && !feedbackPlaced;
      feedbackPlaced |= p.carries;
      ++next;
      if (!p.part->hasRecords() && !p.carries) continue;
      chosen +=
          p.sel.Matches.size() + p.sel.Profiles.size() + p.sel.Duels.size() + p.sel.Makgoras.size();
      group.push_back(std::move(p));
    }

    // What goes out anew says so in state.json first: an answer that never comes (a kill, a
    // cut connection) leaves the records to be sent again.
    bool marked = false;
    for (const Planned& p : group) {
      const ChangedRecords& fb = p.carries ? feedback : noFeedback;
      if (!p.sel.Complete || nothingChanged(p.sel, fb)) continue;
      marked |= markUnconfirmed(p.sel.Matches, state.MatchDigests);
      marked |= markUnconfirmed(p.sel.Profiles, state.ProfileDigests);
      marked |= markUnconfirmed(p.sel.Duels, state.DuelDigests);
      marked |= markUnconfirmed(p.sel.Makgoras, state.MakgoraDigests);
      if (p.carries) marked |= markUnconfirmed(feedback, state.FeedbackDigests);
    }
    if (marked && beforePost) beforePost(state);

    for (Planned& p : group) {
      const ChangedRecords& fb = p.carries ? feedback : noFeedback;
      SyncPartitionOutcome out;
      out.GuildName = p.sel.Guild;
      out.Faction = p.sel.Faction;
      if (!p.sel.Complete) {
        out.SkippedIncomplete = true;
      } else if (nothingChanged(p.sel, fb)) {
        out.SkippedUpToDate = true;
      } else {
        PartitionTotals totals = totalsOf(*p.part, p.sel);
        if (auto sent =
                uploadPartition(*this, ctx, p.sel, fb, totals, parsed->Uploader, progress, out);
            !sent)
          return fail(sent.error());
        // Sent: the state's new entries take the records' memory instead of fresh pages (with
        // the selection's keys in one text, a 200 MB first pass peaks at 132 MB, not 149).
        p.part->releaseRecords();
        commitPartition(p.sel, totals, state);
        if (p.carries) commit(feedback, state.FeedbackDigests);
        addTotals(run, out);
      }
      run.Partitions.push_back(std::move(out));
      p.sel = PartitionSelection{};  // its keys are the state's now; the rest of the group waits
    }
  }

  if (!feedbackPlaced) {
    if (auto sent = uploadFeedbackAlone(*this, ctx, *parsed, feedback, fallbackGuild,
                                        fallbackFaction, progress, beforePost, state, run);
        !sent)
      return fail(sent.error());
  }
  return run;
}

}  // namespace grimtally
