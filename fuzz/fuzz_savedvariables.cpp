// Reads arbitrary bytes as a whole SavedVariables file, the way the per-file pipeline does,
// and encodes every record it yields. What must hold for any input: the read ends in a
// result or an error of a known kind; every record's encoding is canonical JSON (another
// library decodes it, our general writer writes it again byte for byte), the same when
// appended to a buffer and on a second read of the same bytes; the delta selection keeps
// exactly those encodings and their digests, and the batch it builds from them is the
// encoding of the same payload built record by record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.h"
#include "parser/lua_parser.h"
#include "parser/saved_variables.h"
#include "parser/text_window.h"
#include "platform/sha256.h"
#include "support/parsed_fingerprint.h"
#include "syncer/delta.h"

using namespace grimtally;
using grimtally::fuzz::check;
using grimtally::testing::fingerprint;

namespace {

template <typename R>
void checkRecords(const std::vector<R>& records) {
  std::string shared = "[";
  for (const R& r : records) {
    const std::string alone = encodeJSON(r);
    fuzz::checkCanonical(alone);
    const std::size_t at = shared.size();
    appendJSON(shared, r);
    check(std::string_view(shared).substr(at) == alone);
    shared.push_back(',');
  }
}

// The selection holds the records it names, encoded as encodeJSON does, with their digests.
template <typename R>
std::string selectedList(const ChangedRecords& sel, const std::vector<R>& records, std::size_t from,
                         std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to && i < sel.size(); ++i) {
    const std::string one = encodeJSON(records[sel.Index[i]]);
    check(sel.encoded(i, i + 1) == one);
    check(sel.Pending[i].second == hashJSONShort(one));
    if (!joined.empty()) joined.push_back(',');
    joined += one;
  }
  check(sel.encoded(from, to) == joined);
  return joined;
}

template <typename R>
std::vector<R> selectedRecords(const ChangedRecords& sel, const std::vector<R>& records,
                               std::size_t to) {
  std::vector<R> out;
  for (std::size_t i = 0; i < to && i < sel.size(); ++i) out.push_back(records[sel.Index[i]]);
  return out;
}

// After a pass commits, the same records again change only where a later record of the same
// key left another digest.
void checkReselection(const ParsedPartition& part, const PartitionSelection& first) {
  SyncState state;
  auto fill = [](const ChangedRecords& sel, StringMap& digests) {
    for (const auto& [k, d] : sel.Pending) digests.insert_or_assign(k, d);
  };
  fill(first.Matches, state.MatchDigests);
  fill(first.Profiles, state.ProfileDigests);
  fill(first.Duels, state.DuelDigests);
  fill(first.Makgoras, state.MakgoraDigests);
  const PartitionSelection again = selectPartition(part, state, "Fuzz Guild", "A", false);
  auto same = [](const ChangedRecords& before, const ChangedRecords& after,
                 const StringMap& digests) {
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (digests.at(before.Pending[i].first) != before.Pending[i].second)
        want.push_back(before.Index[i]);
    }
    check(after.Index == want);
  };
  same(first.Matches, again.Matches, state.MatchDigests);
  same(first.Profiles, again.Profiles, state.ProfileDigests);
  same(first.Duels, again.Duels, state.DuelDigests);
  same(first.Makgoras, again.Makgoras, state.MakgoraDigests);
}

void checkPartition(const ParsedPartition& part, const ParsedSavedVariables& parsed,
                    const ChangedRecords& feedback) {
  checkRecords(part.Matches);
  checkRecords(part.Profiles);
  checkRecords(part.Duels);
  checkRecords(part.Makgoras);

  const PartitionSelection sel = selectPartition(part, SyncState{}, "Fuzz Guild", "A", true);
  // Only the root borrows the fallbacks, and only for what it lacks.
  if (part.IsRoot && part.HomeGuild.empty()) check(sel.Complete && sel.Guild == "Fuzz Guild");
  if (!sel.Complete) return;
  check(sel.Matches.size() == part.Matches.size() && sel.Profiles.size() == part.Profiles.size() &&
        sel.Duels.size() == part.Duels.size() && sel.Makgoras.size() == part.Makgoras.size());

  SyncPayload whole;
  whole.GuildName = sel.Guild;
  whole.Faction = sel.Faction;
  whole.Source = "desktop-autosync";
  whole.Uploader = parsed.Uploader;
  whole.Finalize = true;
  whole.TotalMatches = static_cast<std::int64_t>(part.Matches.size());
  SyncPayload head = whole;
  // The first batch of each kind (duels all at once), as the delta sync cuts them.
  auto first = [](const ChangedRecords& sel, const auto& records, auto& into) {
    into = selectedRecords(sel, records, sel.PerPiece);
    return selectedList(sel, records, 0, sel.PerPiece);
  };
  const std::string matches = first(sel.Matches, part.Matches, whole.Matches);
  const std::string profiles = first(sel.Profiles, part.Profiles, whole.Profiles);
  const std::string duels = first(sel.Duels, part.Duels, whole.Duels);
  const std::string makgoras = first(sel.Makgoras, part.Makgoras, whole.Makgoras);
  const std::string notes = first(feedback, parsed.FeedbackQueue, whole.Feedback);
  const EncodedRecordLists lists{.Profiles = profiles,
                                 .Matches = matches,
                                 .Duels = duels,
                                 .Makgoras = makgoras,
                                 .Feedback = notes};
  const std::string batch = encodeJSON(head, lists);
  check(batch == encodeJSON(whole));
  fuzz::checkCanonical(batch);

  checkReselection(part, sel);
}

// The same bytes read through a small window, as a file is read: the same result or the same
// error, and the hash of every byte, whatever the window's size.
void checkStreamed(std::string_view data, const Result<ParsedSavedVariables>& whole) {
  const std::size_t window = 1 + (data.empty() ? 0 : static_cast<unsigned char>(data.back()) % 61);
  TextWindow w = TextWindow::overText(data, window);
  auto streamed = ParseSavedVariables(w);
  check(streamed.has_value() == whole.has_value());
  if (whole) {
    check(fingerprint(*streamed) == fingerprint(*whole));
  } else {
    check(streamed.error().text() == whole.error().text() &&
          streamed.error().kind() == whole.error().kind() &&
          streamed.error().position() == whole.error().position());
  }
  auto hash = w.finish();
  check(hash.has_value() && *hash == sha256Hex(data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  auto parsed = ParseSavedVariables(data);
  checkStreamed(data, parsed);
  if (!parsed) {
    const Error& e = parsed.error();
    if (e.kind() == ErrorKind::MissingTable) {
      check(e.text() == errMissingSavedVariablesTable().text());
      check(!findDBStart(data).found);
    } else {
      fuzz::checkParseError(e, errIncompleteSavedVariables().text(), data);
    }
    return 0;
  }
  check(!parsed->Partitions.empty() && parsed->Partitions.front().IsRoot);
  check(parsed->DBName == findDBStart(data).name);

  checkRecords(parsed->FeedbackQueue);
  const ChangedRecords feedback = selectChangedFeedback(parsed->FeedbackQueue, SyncState{}, true);
  check(feedback.size() == parsed->FeedbackQueue.size());
  for (const ParsedPartition& part : parsed->Partitions) checkPartition(part, *parsed, feedback);

  auto again = ParseSavedVariables(data);
  check(again.has_value() && fingerprint(*again) == fingerprint(*parsed));
  return 0;
}
