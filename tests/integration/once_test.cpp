// --once end to end: the real program, a generated game folder and the stand-in service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/sha256.h"
#include "support/run_program.h"
#include "support/standin.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using nlohmann::json;
using testing::slurp;

struct Counts {
  std::int64_t matches = 0, profiles = 0, duels = 0, makgoras = 0, feedback = 0;
  // Keyed by guild name alone, so batches of one guild add up: 3 matches in one and 2 in another
  // give 5.
  std::map<std::string, std::int64_t> matchesByGuild;
};

Counts countBodies(const std::vector<std::string>& bodies) {
  Counts c;
  for (const auto& b : bodies) {
    json j = json::parse(b);
    // A batch may leave a list out, which counts as 0. contains() goes first because j[key] on a
    // non-const object would insert the missing key.
    auto size = [&](const char* key) -> std::int64_t {
      return j.contains(key) ? static_cast<std::int64_t>(j[key].size()) : 0;
    };
    c.matches += size("matches");
    c.profiles += size("profiles");
    c.duels += size("duels");
    c.makgoras += size("makgoras");
    c.feedback += size("feedback");
    // A batch without matches still creates its guild's entry, with 0. A body without a guild name
    // throws here and so fails the test.
    c.matchesByGuild[j["guildName"].get<std::string>()] += size("matches");
  }
  return c;
}

class Once : public ::testing::Test {
 protected:
  // Declaration order matters: the folders below are made by tree's methods while the members are
  // initialised, and file is built from gameDir.
  testing::TempTree tree;
  testing::Standin svc;
  std::string dataDir = tree.mkdir("data");
  std::string gameDir = tree.mkdir("game/_forever_");
  std::string file = gameDir + "/WTF/Account/DEMO/SavedVariables/Grimtally.lua";
  json manifest;

  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // The fixed seed gives each test the same records. The quotes keep a path with spaces as one
    // shell argument.
    const std::string cmd = std::string("python3 '") + GRIMTALLY_SOURCE_DIR +
                            "/bench/gen_savedvariables.py' --small --seed 7 --out '" + file +
                            "' --manifest '" + tree.path("manifest.json") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    manifest = json::parse(slurp(tree.path("manifest.json")));
    json cfg = {{"apiUrl", svc.url()}, {"customWowPath", gameDir}};
    tree.write("data/config.json", cfg.dump());
  }

  // --once is put in front of the extra arguments, so once({"--force"}) runs the program with
  // --once --force.
  testing::ProgramResult once(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--once");
    return testing::runProgramWithDataDir(extra, dataDir, tree.root());
  }
  std::string state() const { return slurp(dataDir + "/state.json"); }
};

TEST_F(Once, FirstPassUploadsEverythingAndTheSecondNothing) {
  auto first = once();
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(first.out.starts_with("Done: Synced <")) << first.out;
  EXPECT_TRUE(first.out.ends_with(" live updates on grimtally.gg).\n")) << first.out;

  Counts want;
  for (const auto& p : manifest["partitions"]) {
    std::int64_t m = p["friendlyRows"].get<std::int64_t>() + p["enemyRows"].get<std::int64_t>();
    want.matches += m;
    want.profiles += p["profiles"].get<std::int64_t>();
    want.duels += p["duels"].get<std::int64_t>();
    want.makgoras += p["makgoras"].get<std::int64_t>();
    // Guilds without matches stay out of the map, since += would create an entry even for 0; the
    // zero entries of the counted side are erased below to match.
    if (m > 0) want.matchesByGuild[p["guild"].get<std::string>()] += m;
  }
  want.feedback = manifest["feedbackNotes"].get<std::int64_t>();
  Counts got = countBodies(svc.bodies());
  EXPECT_EQ(got.matches, want.matches);
  EXPECT_EQ(got.profiles, want.profiles);
  EXPECT_EQ(got.duels, want.duels);
  EXPECT_EQ(got.makgoras, want.makgoras);
  EXPECT_EQ(got.feedback, want.feedback);
  // Map equality compares keys too, so a guild that sent only profiles would otherwise make the
  // maps differ.
  std::erase_if(got.matchesByGuild, [](const auto& kv) { return kv.second == 0; });
  EXPECT_EQ(got.matchesByGuild, want.matchesByGuild);

  json st = json::parse(state());
  EXPECT_EQ(st["fileHashes"][file], sha256Hex(slurp(file)));
  // substr(6) drops the six characters of "Done: "; the stored summary has no line end, so one is
  // added.
  EXPECT_EQ(st["lastSyncSummary"].get<std::string>() + "\n", first.out.substr(6));

  // Unchanged: nothing goes out, the stored summary is printed again.
  svc.reset();
  // Compared as raw text, so a pass over an unchanged file must leave everything in the state as
  // it was, any stored time included.
  const std::string savedState = state();
  auto second = once();
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(state(), savedState);
}

// The upload stands, so the pass succeeds; but whoever ran it learns that the next one will
// send the same records again, and why.
TEST_F(Once, AStateThatCannotBeSavedIsNamedOnStandardError) {
  // A folder at this path cannot be replaced by a file, even when the tests run as root, where
  // removed write permission would not stop the save.
  std::filesystem::create_directories(dataDir + "/state.json");
  // The entry inside keeps the folder from being removed as an empty one.
  tree.write("data/state.json/kept", "a folder where the state file should be");
  auto first = once();
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("Done: Synced <")) << first.out;
  EXPECT_TRUE(first.err.starts_with("Could not save " + dataDir + "/state.json: ")) << first.err;
  EXPECT_TRUE(first.err.ends_with(" a restart before then sends those records again.\n"))
      << first.err;
}

TEST_F(Once, RewrittenFileSendsOnlyTheChangedRecord) {
  ASSERT_EQ(once().exitStatus, 0);
  // Change one uploaded match's damage in the file.
  json firstMatch;
  for (const auto& b : svc.bodies()) {
    json j = json::parse(b);
    // When the batch has no matches, j["matches"] is null and the loop runs zero times.
    for (const auto& m : j["matches"]) {
      if (m.contains("dmg") && firstMatch.is_null()) firstMatch = m;
    }
  }
  ASSERT_FALSE(firstMatch.is_null());
  // The closing comma ends the number: with 482, the text "= 482," does not match inside "=
  // 4821,".
  const std::string from =
      "[\"dmg\"] = " + std::to_string(firstMatch["dmg"].get<std::int64_t>()) + ",";
  const std::string to =
      "[\"dmg\"] = " + std::to_string(firstMatch["dmg"].get<std::int64_t>() + 1) + ",";
  std::string text = slurp(file);
  // A second hit would leave open whether the edited record is the one held in firstMatch.
  ASSERT_EQ(text.find(from), text.rfind(from)) << "the value must be unique in the file";
  text.replace(text.find(from), from.size(), to);
  tree.write("game/_forever_/WTF/Account/DEMO/SavedVariables/Grimtally.lua", text);

  svc.reset();
  auto second = once();
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  Counts got = countBodies(svc.bodies());
  // The edit changes the hash of the whole file, yet only the record whose content differs may go
  // out.
  EXPECT_EQ(got.matches, 1);
  EXPECT_EQ(got.profiles + got.duels + got.makgoras + got.feedback, 0);
  json sent = json::parse(svc.bodies().at(0))["matches"][0];
  EXPECT_EQ(sent["dmg"], firstMatch["dmg"].get<std::int64_t>() + 1);
  EXPECT_EQ(sent["owner"], firstMatch["owner"]);
  EXPECT_NE(second.out.find(": +1 matches, 0 profiles (1 live updates on grimtally.gg).\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(json::parse(state())["fileHashes"][file], sha256Hex(text));
}

// A file that cannot be read is no failure of the pass (exit status 0, the summary as
// stored), and standard error says which file it was and why.
TEST_F(Once, FilesThatCannotBeReadAreNamedOnStandardError) {
  const std::string text = slurp(file);
  const std::string middle = text.substr(0, text.size() / 2);
  // Replacing an opening brace past the middle leaves the text complete but wrong at that point,
  // unlike the cut-off case.
  const std::size_t brace = text.find('{', text.size() / 2);
  ASSERT_NE(brace, std::string::npos);
  struct Case {
    const char* name;
    std::string content;
    std::string errPattern;  // what standard error must be, as a regular expression
  };
  // The path goes into a pattern, so its special characters are escaped: $& stands for the matched
  // character and the backslash before it is literal, which turns "Grimtally.lua" into
  // "Grimtally\.lua".
  const std::string file_re =
      std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  const Case cases[] = {
      {"cut off in the middle", middle,
       "Could not read " + file_re +
           R"(: its text ends early or is malformed \([^()]+ at line \d+, column \d+\); WoW may )"
           R"(still be saving it, so a later pass reads it again\n)"},
      {"a syntax error inside", text.substr(0, brace) + "= =" + text.substr(brace + 1),
       "Could not read " + file_re +
           R"(: its text ends early or is malformed \(unexpected token near byte \d+ at line \d+, )"
           R"(column \d+\); WoW may still be saving it, so a later pass reads it again\n)"},
      {"another add-on's file",
       "\nOtherDB = {\n  [\"a\"] = \"long enough to count as a file\",\n}\n",
       "Could not read " + file_re + R"(: No Grimtally SavedVariables table found in file\.\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree.write("game/_forever_/WTF/Account/DEMO/SavedVariables/Grimtally.lua", c.content);
    auto r = once();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Done: \n");
    // regex_match must cover the whole text, so any extra line on standard error fails the case.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.errPattern))) << r.err;
    EXPECT_TRUE(svc.requests().empty());
    // With no state left behind, the next case starts like the first one, and the restored file
    // below uploads as new.
    EXPECT_FALSE(std::filesystem::exists(dataDir + "/state.json"));
  }

  // Beside a file that reads, the other one is still named, and the pass uploads the first.
  tree.write("game/_forever_/WTF/Account/DEMO/SavedVariables/Grimtally.lua", text);
  const std::string cut =
      tree.write("game/_forever_/WTF/Account/ALT/SavedVariables/Grimtally.lua", middle);
  auto r = once();
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Done: Synced <")) << r.out;
  EXPECT_TRUE(r.err.starts_with("Could not read " + cut + ": its text ends early")) << r.err;
  // A single line end means a single message: the readable file draws no complaint.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_FALSE(svc.requests().empty());
}

// A refused pass stores no hash for the file, and what it sent goes again; once the service
// takes it, the state is what it was, the new file's hash added.
TEST_F(Once, FailingServiceExitsOneAndWhatItRefusedGoesAgain) {
  ASSERT_EQ(once().exitStatus, 0);
  const SyncState before = *decodeState(state());
  std::string text = slurp(file);
  // A Lua comment changes the file's hash but none of its records, so the state can be compared
  // with the earlier one at the end.
  text += "\n-- written again\n";
  tree.write("game/_forever_/WTF/Account/DEMO/SavedVariables/Grimtally.lua", text);
  // A forced pass sends everything again; the service refuses the first batch for good.
  svc.script(R"([{"status":400,"body":"payload rejected"}])");
  auto r = once({"--force"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Sync failed: ")) << r.err;
  EXPECT_NE(r.err.find("payload rejected"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  const SyncState refused = *decodeState(state());
  // The hash from the first pass is gone as well, so the next pass cannot take the file for
  // unchanged.
  EXPECT_TRUE(refused.FileHashes.empty());
  EXPECT_EQ(refused.LastSyncAt, before.LastSyncAt);
  EXPECT_EQ(refused.LastSyncSummary, before.LastSyncSummary);
  // Marking a record as unconfirmed replaces the digest under its key; no key is added or dropped.
  EXPECT_EQ(refused.MatchDigests.size(), before.MatchDigests.size());
  std::size_t unconfirmed = 0;
  for (const auto& [key, digest] : refused.MatchDigests) {
    if (digest == kUnconfirmedDigest) {
      ++unconfirmed;
    } else {
      // A record that is not marked must keep its earlier digest; at() throws if its key was not
      // there before.
      EXPECT_EQ(digest, before.MatchDigests.at(key)) << key;
    }
  }
  // Without this check the loop would also pass if no record had been marked.
  EXPECT_GT(unconfirmed, 0u);

  svc.reset();
  ASSERT_EQ(once().exitStatus, 0);
  EXPECT_FALSE(svc.bodies().empty());
  SyncState after = *decodeState(state());
  EXPECT_EQ(after.FileHashes.size(), 1u);
  // The file hash, time and summary may differ after the extra passes, so they are copied over;
  // the comparison then covers whatever else the encoded state holds, with no unconfirmed mark
  // left among the match digests.
  after.FileHashes = before.FileHashes;
  after.LastSyncAt = before.LastSyncAt;
  after.LastSyncSummary = before.LastSyncSummary;
  EXPECT_EQ(encodeState(after), encodeState(before));
}

}  // namespace
}  // namespace grimtally
