// Delta selection benchmark: `bench_bench_delta FILE [REPS]` reads a SavedVariables file,
// times ParseSavedVariables, then the selection of changed records (canonical key and digest
// of every record) against an empty state and against a state that already holds every
// digest. Prints one line of key=value fields: the counts and the three medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "parser/saved_variables.h"
#include "platform/memory.h"
#include "syncer/delta.h"

namespace {

using grimtally::bench::readAll;

using namespace grimtally;

template <typename Fn>
double medianSeconds(int reps, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Selected {
  std::size_t records = 0;  // records whose key and digest were computed
  std::size_t changed = 0;
};

void learnAll(const ChangedRecords& sel, StringMap& digests) {
  for (std::size_t i = 0; i < sel.size(); ++i)
    digests[std::string(sel.key(i))] = std::string(sel.digest(i));
}

// Everything SyncParsed does before its first post, for every partition of the file.
Selected selectAll(const ParsedSavedVariables& parsed, const SyncState& state, SyncState* learn) {
  Selected s;
  auto fb = selectChangedFeedback(parsed.FeedbackQueue, state, false);
  s.records += parsed.FeedbackQueue.size();
  s.changed += fb.size();
  if (learn) learnAll(fb, learn->FeedbackDigests);
  for (const auto& part : parsed.Partitions) {
    auto sel = selectPartition(part, state, "Fallback Guild", "A", false);
    s.records +=
        part.Matches.size() + part.Profiles.size() + part.Duels.size() + part.Makgoras.size();
    s.changed += sel.Matches.size() + sel.Profiles.size() + sel.Duels.size() + sel.Makgoras.size();
    if (!learn) continue;
    learnAll(sel.Matches, learn->MatchDigests);
    learnAll(sel.Profiles, learn->ProfileDigests);
    learnAll(sel.Duels, learn->DuelDigests);
    learnAll(sel.Makgoras, learn->MakgoraDigests);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  grimtally::preferHugePagesForHeap();  // as the program starts
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPS]\n", argv[0]);
    return 2;
  }
  const auto buffer = readAll(argv[1]);
  const std::string_view data = buffer.view();
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  auto parsed = ParseSavedVariables(data);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().text().c_str());
    return 1;
  }
  const double parseS = medianSeconds(reps, [&] {
    auto p = ParseSavedVariables(data);
    if (!p) std::exit(1);
  });

  SyncState empty;
  SyncState full;
  const Selected first = selectAll(*parsed, empty, &full);
  Selected againstEmpty, againstFull;
  const double emptyS =
      medianSeconds(reps, [&] { againstEmpty = selectAll(*parsed, empty, nullptr); });
  const double fullS =
      medianSeconds(reps, [&] { againstFull = selectAll(*parsed, full, nullptr); });

  std::printf(
      "bytes=%zu records=%zu changed_vs_empty=%zu changed_vs_full=%zu parse_s=%.4f "
      "select_empty_s=%.4f "
      "select_full_s=%.4f\n",
      data.size(), first.records, againstEmpty.changed, againstFull.changed, parseS, emptyS, fullS);
  // Against the full state only records that share a key with a later one are selected again.
  return 0;
}
