// CPU cost of a watch cycle over SavedVariables files that have not changed since their last
// upload: discovery and, per file, either only a look at it (size, time and identity as at
// its last full hash) or one full read and SHA-256, which a file gets at least once a minute.
// No parse, no upload.
//
//   bench_unchanged_cycle DATA_DIR [CYCLES]
//
// DATA_DIR holds the config.json and state.json of an earlier successful --once pass.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "watcher/watcher.h"

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace grimtally;
  if (argc < 2) {
    std::fputs("usage: bench_unchanged_cycle DATA_DIR [CYCLES]\n", stderr);
    return 2;
  }
  const std::string dataDir = argv[1];
  const int cycles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  Config cfg = LoadConfig(dataDir);
  SyncState state = LoadState(dataDir);
  if (state.FileHashes.empty()) {
    std::fputs("bench_unchanged_cycle: the state holds no uploaded file; run a --once pass first\n",
               stderr);
    return 1;
  }
  auto w = NewWatcher(dataDir, std::move(state), nullptr, cfg);
  bool uploaded = false;
  w->hooks.syncParsed = [&](const Context&, const ParsedSavedVariables&, SyncState&,
                            std::string_view, std::string_view, bool) -> Result<SyncRunOutcome> {
    uploaded = true;
    return fail("unexpected upload");
  };
  // The first cycle after a start parses once to fill the file's row; later ones do not.
  if (!w->SyncCycle(Context::background(), false, false)) return 1;

  // Median CPU seconds of `cycles` cycles; a manual one always reads and hashes in full.
  auto median = [&](bool manual) -> double {
    std::vector<double> perCycle;
    for (int i = 0; i < cycles; ++i) {
      const double start = cpuSeconds();
      if (!w->SyncCycle(Context::background(), false, manual)) std::exit(1);
      perCycle.push_back(cpuSeconds() - start);
    }
    std::sort(perCycle.begin(), perCycle.end());
    return perCycle[perCycle.size() / 2];
  };
  const double hashed = median(true);  // each also notes the file's look for the cycles below
  const double looked = median(false);
  if (uploaded) {
    std::fputs("bench_unchanged_cycle: a cycle uploaded although nothing changed\n", stderr);
    return 1;
  }
  const double interval = static_cast<double>(w->PollInterval.count()) / 1000.0;
  const double perMinute = 60.0 / interval;
  const double share = 100.0 * ((perMinute - 1) * looked + hashed) / 60.0;
  std::printf(
      "unchanged cycle: median CPU %.2f ms with a look at the file, %.1f ms with a full read "
      "and hash (%d cycles each); one full read a minute at the %.0f s interval: %.3f%% of one "
      "core\n",
      looked * 1000.0, hashed * 1000.0, cycles, interval, share);
  return 0;
}
