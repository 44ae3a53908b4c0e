// Reads arbitrary bytes as a whole SavedVariables file, the way the per-file pipeline does.
// What must hold for any input: the read ends in a result or an error of a known kind; every
// record's encoding is canonical JSON (another library decodes it, our general writer writes
// it again byte for byte), the same on a second read of the same bytes and through a window
// of any size; the delta selection keeps exactly those encodings and their digests, and the
// batch it builds from them is canonical.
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

// Every record's encoding is canonical, and the same in the selection as in the list.
template <typename R>
void checkRecords(const RecordList<R>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) fuzz::checkCanonical(records.encoded(i));
}

// The selection holds the records it names, with their digests, joined as a batch sends them.
template <typename R>
std::string selectedList(const ChangedRecords& sel, const RecordList<R>& records, std::size_t from,
                         std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to && i < sel.size(); ++i) {
    const std::string_view one = records.encoded(sel.Index[i]);
    check(sel.encoded(i, i + 1) == one);
    check(sel.digest(i) == hashJSONShort(one));
    if (!joined.empty()) joined.push_back(',');
    joined += one;
  }
  check(sel.encoded(from, to) == joined);
  return joined;
}

// After a pass commits, the same records again change only where a later record of the same
// key left another digest.
void checkReselection(const ParsedPartition& part, const PartitionSelection& first) {
  SyncState state;
  auto fill = [](const ChangedRecords& sel, StringMap& digests) {
    for (std::size_t i = 0; i < sel.size(); ++i)
      digests.insert_or_assign(std::string(sel.key(i)), std::string(sel.digest(i)));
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
      if (digests.at(std::string(before.key(i))) != before.digest(i))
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

  SyncPayload head;
  head.GuildName = sel.Guild;
  head.Faction = sel.Faction;
  head.Source = "desktop-autosync";
  head.Uploader = parsed.Uploader;
  head.Finalize = true;
  head.TotalMatches = static_cast<std::int64_t>(part.Matches.size());
  // The first batch of each kind (duels all at once), as the delta sync cuts them.
  auto first = [](const ChangedRecords& sel, const auto& records, std::size_t per) {
    return selectedList(sel, records, 0, per);
  };
  const std::string matches = first(sel.Matches, part.Matches, 750);
  const std::string profiles = first(sel.Profiles, part.Profiles, 450);
  const std::string duels = first(sel.Duels, part.Duels, sel.Duels.size());
  const std::string makgoras = first(sel.Makgoras, part.Makgoras, 50);
  const std::string notes = first(feedback, parsed.FeedbackQueue, 10);
  const EncodedRecordLists lists{.Profiles = profiles,
                                 .Matches = matches,
                                 .Duels = duels,
                                 .Makgoras = makgoras,
                                 .Feedback = notes};
  fuzz::checkCanonical(encodeJSON(head, lists));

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
