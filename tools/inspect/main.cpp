// grimtally-inspect FILE: what the companion reads from one SavedVariables file, as one
// JSON document, with every record in the exact encoding that is uploaded and hashed.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json_writer.h"
#include "base/strings.h"
#include "parser/saved_variables.h"

namespace grimtally {
namespace {

void member(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ",\n";
  first = false;
  out += "  ";
  appendJsonString(out, key);
  out += ": ";
}

template <typename T>
void recordList(std::string& out, const std::vector<T>& list, std::string_view indent) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += indent;
    out += "  ";
    out += encodeJSON(list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  out += indent;
  out += "]";
}

void partition(std::string& out, const ParsedPartition& p) {
  const std::string_view in = "      ";
  auto field = [&](std::string_view key) {
    out += ",\n";
    out += in;
    appendJsonString(out, key);
    out += ": ";
  };
  out += "    {\n";
  out += in;
  out += "\"homeGuild\": ";
  appendJsonString(out, p.HomeGuild);
  field("homeFaction");
  appendJsonString(out, p.HomeFaction);
  field("isRoot");
  out += p.IsRoot ? "true" : "false";
  field("isSolo");
  out += p.IsSolo ? "true" : "false";
  const std::pair<std::string_view, std::int64_t> counters[] = {
      {"playerCount", p.PlayerCount},
      {"enemyPlayerCount", p.EnemyPlayerCount},
      {"enemyMatchesCount", p.EnemyMatchesCount},
      {"friendlyMatches", p.FriendlyMatches},
      {"uniqueBGCount", p.UniqueBGCount},
      {"skippedNonTwink", p.SkippedNonTwink},
  };
  for (const auto& [key, value] : counters) {
    field(key);
    out += cat(value);
  }
  field("bracketCounts");
  out += "{";
  bool first = true;
  for (const auto& [bracket, count] : p.BracketCounts) {
    out += cat(first ? "" : ",", "\"", bracket, "\":", count);
    first = false;
  }
  out += "}";
  field("matches");
  recordList(out, p.Matches, in);
  field("profiles");
  recordList(out, p.Profiles, in);
  field("duels");
  recordList(out, p.Duels, in);
  field("makgoras");
  recordList(out, p.Makgoras, in);
  out += "\n    }";
}

std::string render(const ParsedSavedVariables& sv) {
  std::string out = "{\n";
  bool first = true;
  member(out, "dbName", first);
  appendJsonString(out, sv.DBName);
  member(out, "uploader", first);
  appendJsonString(out, sv.Uploader);
  member(out, "partitions", first);
  out += "[\n";
  for (std::size_t i = 0; i < sv.Partitions.size(); ++i) {
    partition(out, sv.Partitions[i]);
    out += i + 1 < sv.Partitions.size() ? ",\n" : "\n";
  }
  out += "  ]";
  member(out, "feedbackQueue", first);
  recordList(out, sv.FeedbackQueue, "  ");
  out += "\n}\n";
  return out;
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: grimtally-inspect FILE\n";
    return 2;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(argv[1], ec)) {
    std::cerr << "cannot read " << argv[1] << ": is a directory\n";
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::stringstream data;
  data << in.rdbuf();
  if (in.bad()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  auto parsed = ParseSavedVariables(data.str());
  if (!parsed) {
    std::cerr << parsed.error().text() << "\n";
    return 1;
  }
  std::cout << render(*parsed);
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace
}  // namespace grimtally

int main(int argc, char** argv) { return grimtally::run(argc, argv); }
