#pragma once
// What the benchmark programs share: the input file and the process's peak memory.
#include <sys/resource.h>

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
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace grimtally::bench
