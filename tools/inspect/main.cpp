// grimtally-inspect FILE: what the companion reads from one SavedVariables file, as one
// JSON document, with every record in the exact encoding that is uploaded and hashed.
#include <iostream>
#include <string>

#include "base/json_writer.h"
#include "base/strings.h"
#include "parser/saved_variables.h"
#include "platform/fs.h"
#include "watcher/discovery.h"

namespace grimtally {
namespace {

// Each record on one line in its uploaded encoding, inside the indented document.
template <typename T>
void recordList(JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  w.key(key).beginArray();
  for (const T& record : list) w.raw(encodeJSON(record));
  w.endArray();
}

void partition(JsonWriter& w, const ParsedPartition& p) {
  w.beginObject()
      .member("homeGuild", p.HomeGuild)
      .member("homeFaction", p.HomeFaction)
      .member("isRoot", p.IsRoot)
      .member("isSolo", p.IsSolo)
      .member("playerCount", p.PlayerCount)
      .member("enemyPlayerCount", p.EnemyPlayerCount)
      .member("enemyMatchesCount", p.EnemyMatchesCount)
      .member("friendlyMatches", p.FriendlyMatches)
      .member("uniqueBGCount", p.UniqueBGCount)
      .member("skippedNonTwink", p.SkippedNonTwink);
  // The counts stay on one line.
  JsonWriter counts;
  counts.beginObject();
  for (const auto& [bracket, count] : p.BracketCounts) counts.member(cat(bracket), count);
  counts.endObject();
  w.key("bracketCounts").raw(counts.str());
  recordList(w, "matches", p.Matches);
  recordList(w, "profiles", p.Profiles);
  recordList(w, "duels", p.Duels);
  recordList(w, "makgoras", p.Makgoras);
  w.endObject();
}

std::string render(const ParsedSavedVariables& sv) {
  JsonWriter w(2);
  w.beginObject().member("dbName", sv.DBName).member("uploader", sv.Uploader);
  w.key("partitions").beginArray();
  for (const ParsedPartition& p : sv.Partitions) partition(w, p);
  w.endArray();
  recordList(w, "feedbackQueue", sv.FeedbackQueue);
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: grimtally-inspect FILE\n";
    return 2;
  }
  // Read as the program reads a SavedVariables file.
  auto data = readFile(argv[1], kMaxSavedVariablesBytes);
  if (!data) {
    std::cerr << "cannot read: " << data.error().text() << "\n";
    return 1;
  }
  auto parsed = ParseSavedVariables(data->view());
  if (!parsed) {
    std::cerr << parsed.error().text() << "\n";
    if (const auto& at = parsed.error().position())
      std::cerr << "at line " << at->line << ", column " << at->column << " (byte " << at->offset
                << ")\n";
    return 1;
  }
  std::cout << render(*parsed);
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace
}  // namespace grimtally

int main(int argc, char** argv) { return grimtally::run(argc, argv); }
