#pragma once
// Everything a SavedVariables read gives, encoded, so that two reads can be compared.
#include <string>

#include "records/parsed.h"
#include "records/records.h"

namespace grimtally::testing {

// Everything a read gives, encoded, so two reads can be compared.
inline std::string fingerprint(const ParsedSavedVariables& parsed) {
  std::string out = parsed.DBName + "|" + parsed.Uploader;
  auto add = [&](const auto& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      out.push_back('\n');
      out += records.encoded(i);
    }
  };
  for (const ParsedPartition& p : parsed.Partitions) {
    out += "\n#" + p.HomeGuild + "|" + p.HomeFaction + "|" + std::to_string(p.IsRoot) +
           std::to_string(p.IsSolo) + "|" + std::to_string(p.PlayerCount) + "|" +
           std::to_string(p.UniqueBGCount) + "|" + std::to_string(p.SkippedNonTwink);
    add(p.Matches);
    add(p.Profiles);
    add(p.Duels);
    add(p.Makgoras);
  }
  add(parsed.FeedbackQueue);
  for (const std::string& f : parsed.Faults) out += "\n!" + f;
  return out;
}

}  // namespace grimtally::testing
