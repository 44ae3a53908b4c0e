// Extraction benchmark: `bench_bench_extract FILE [REPS]` reads FILE and runs the whole
// reader on it (root table, partitions, every record) REPS times, then prints the median
// time of one pass and the process's peak memory. One pass per process (REPS 1) is what
// bench/run.sh times side by side with Lua 5.4 loading the same file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "parser/saved_variables.h"
#include "platform/memory.h"

namespace {

using grimtally::bench::peakRssKb;
using grimtally::bench::readAll;

}  // namespace

int main(int argc, char** argv) {
  grimtally::preferHugePagesForHeap();  // as the program starts
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPS]\n", argv[0]);
    return 2;
  }
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const long rssStart = peakRssKb();
  const auto buffer = readAll(argv[1]);
  const std::string_view data = buffer.view();

  std::vector<double> times;
  std::size_t records = 0, partitions = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = grimtally::ParseSavedVariables(data);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    partitions = r->Partitions.size();
    records = r->FeedbackQueue.size();
    for (const auto& p : r->Partitions) {
      records += p.Matches.size() + p.Profiles.size() + p.Duels.size() + p.Makgoras.size();
    }
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "extract_s=%.4f bytes=%zu partitions=%zu records=%zu rss_start_kb=%ld rss_peak_kb=%ld\n",
      times[times.size() / 2], data.size(), partitions, records, rssStart, peakRssKb());
  return 0;
}
