// grimtally-inspect FILE: what the companion reads from one SavedVariables file, as one
// JSON document, with every record in the exact encoding that is uploaded and hashed.
#include <iostream>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/strings.h"
#include "parser/saved_variables.h"
#include "platform/fs.h"
#include "watcher/discovery.h"

namespace grimtally {
namespace {

// Each record on one line in its uploaded encoding, inside the indented document.
template <typename T>
void recordList(JsonWriter& w, std::string_view key, const RecordList<T>& list) {
  w.key(key).beginArray();
  for (std::size_t i = 0; i < list.size(); ++i) w.raw(list.encoded(i));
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

constexpr std::string_view kUsage =
    "usage: grimtally-inspect FILE\n"
    "Prints what the companion reads from one SavedVariables file, as JSON.\n";

int run(int argc, char** argv) {
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "--help" || arg == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // A file whose name starts with "-" is given as ./-name.
  if (argc != 2 || (arg.size() > 1 && arg.front() == '-')) {
    if (argc == 2) std::cerr << "grimtally-inspect: unknown flag " << arg << "\n";
    std::cerr << kUsage;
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
