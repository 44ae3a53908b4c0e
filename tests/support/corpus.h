#pragma once
// The real SavedVariables files the game wrote for other add-ons: beside the repository, or
// where GRIMTALLY_CORPUS_DIR points. A CI run must have them, so there a missing corpus fails
// the test instead of skipping it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace grimtally::testing {

inline std::filesystem::path realCorpusDir() {
  if (const char* dir = std::getenv("GRIMTALLY_CORPUS_DIR"); dir && *dir) return dir;
  return std::filesystem::path(GRIMTALLY_SOURCE_DIR) / ".." / "shared" / "corpus" /
         "savedvariables-real";
}

// The corpus's .lua files in name order; empty when there is no corpus.
inline std::vector<std::filesystem::path> realCorpusFiles() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(realCorpusDir(), ec)) {
    if (e.path().extension() == ".lua") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool corpusRequired() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "0" && std::string_view(ci) != "false";
}

}  // namespace grimtally::testing

// Ends the test when `files` is empty: a failure under CI, a skip elsewhere.
#define GRIMTALLY_REQUIRE_CORPUS(files)                                         \
  do {                                                                          \
    if ((files).empty()) {                                                      \
      if (::grimtally::testing::corpusRequired())                               \
        FAIL() << "no corpus at " << ::grimtally::testing::realCorpusDir()      \
               << " (CI is set; GRIMTALLY_CORPUS_DIR names another place)";     \
      GTEST_SKIP() << "no corpus at " << ::grimtally::testing::realCorpusDir(); \
    }                                                                           \
  } while (0)
