// Extraction benchmark: `bench_bench_extract FILE [REPS [WINDOW_KIB]]` reads FILE through the
// reader's window and runs the whole reader on it (root table, partitions, every record) REPS
// times, then prints the median time of one pass and the process's peak memory. One pass per
// process (REPS 1) is what bench/run.sh times side by side with Lua 5.4 loading the same file.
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

}  // namespace

int main(int argc, char** argv) {
  grimtally::preferHugePagesForHeap();  // as the program starts
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPS]\n", argv[0]);
    return 2;
  }
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  // The window's size in KiB, to weigh others against the program's.
  const std::size_t windowBytes =
      argc > 3 ? std::size_t(std::max(4, std::atoi(argv[3]))) << 10 : grimtally::kTextWindowBytes;
  const long rssStart = peakRssKb();
  std::vector<double> times;
  std::size_t records = 0, partitions = 0, bytes = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // Read as the pipeline reads, less the hash, which this figure leaves out.
    auto window = grimtally::TextWindow::open(argv[1], grimtally::kMaxSavedVariablesBytes,
                                              windowBytes, false);
    if (!window) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[1], window.error().text().c_str());
      return 1;
    }
    auto r = grimtally::ParseSavedVariables(*window);
    bytes = static_cast<std::size_t>(window->info().size);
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
      times[times.size() / 2], bytes, partitions, records, rssStart, peakRssKb());
  return 0;
}
