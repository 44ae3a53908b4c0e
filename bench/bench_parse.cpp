// Parse benchmark: `bench_bench_parse parse FILE [REPS]` builds the whole root table once
// (for side-by-side process timing and peak memory) or REPS times; `bench_bench_parse skip
// FILE REPS` passes over the root table with skipValue REPS times and prints the median
// throughput.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "parser/lua_parser.h"
#include "platform/memory.h"

namespace {

using grimtally::bench::peakRssKb;
using grimtally::bench::readAll;

using grimtally::LuaArena;
using grimtally::luaParser;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  grimtally::preferHugePagesForHeap();  // as the program starts
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s parse FILE [REPS] | skip FILE REPS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto buffer = readAll(argv[2]);
  const std::string_view data = buffer.view();
  const grimtally::DBStart start = grimtally::findDBStart(data);
  if (!start.found) {
    std::fprintf(stderr, "no root table in %s\n", argv[2]);
    return 1;
  }
  // Sorted times of `reps` runs of `step` (false: it failed, and said why).
  auto timed = [](int reps, auto step) {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
      LuaArena arena;
      double s = 0;
      if (!step(arena, s)) std::exit(1);
      times.push_back(s);
    }
    std::sort(times.begin(), times.end());
    return times;
  };
  if (mode == "parse") {
    // REPS > 1 gives the median and the fastest of that many parses in one process.
    const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const long before = peakRssKb();
    const auto times = timed(reps, [&](LuaArena& arena, double& s) {
      grimtally::HugePageHeap whileParsing;  // as ParseSavedVariables parses
      auto t0 = std::chrono::steady_clock::now();
      luaParser p(data, start.brace, arena);
      auto v = p.parseValue();
      s = seconds(t0, std::chrono::steady_clock::now());
      if (!v) std::fprintf(stderr, "%s\n", v.error().text().c_str());
      return v.has_value();
    });
    std::printf("parse_s=%.4f min_s=%.4f bytes=%zu rss_before_kb=%ld rss_peak_kb=%ld\n",
                times[times.size() / 2], times.front(), data.size(), before, peakRssKb());
    return 0;
  }
  if (mode == "skip") {
    const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const auto times = timed(reps, [&](LuaArena& arena, double& s) {
      luaParser p(data, start.brace, arena);
      auto t0 = std::chrono::steady_clock::now();
      auto r = p.skipValue();
      s = seconds(t0, std::chrono::steady_clock::now());
      if (!r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return r.has_value();
    });
    const double median = times[times.size() / 2];
    const double bytes = static_cast<double>(data.size() - static_cast<std::size_t>(start.brace));
    std::printf("skip_median_s=%.5f gb_per_s=%.3f\n", median, bytes / median / 1e9);
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
