#pragma once
// What the benchmark programs share: the input file and the process's peak memory.
#ifdef _WIN32
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "watcher/discovery.h"

namespace grimtally::bench {

// Read the way the program reads a SavedVariables file.
inline LargeBuffer readAll(const char* path) {
  auto data = readFile(path, kMaxSavedVariablesBytes);
  if (!data) {
    std::fprintf(stderr, "cannot read %s: %s\n", path, data.error().text().c_str());
    std::exit(1);
  }
  return std::move(*data);
}

inline long peakRssKb() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return static_cast<long>(pmc.PeakWorkingSetSize / 1024);
#else
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
#endif
}

}  // namespace grimtally::bench
