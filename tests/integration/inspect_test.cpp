// grimtally-inspect: one JSON document per file, records in the uploaded encoding.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/temp_tree.h"

namespace grimtally {
namespace {

// exitStatus stays -1 when popen fails or a signal ends the command, so it matches no status a
// test expects.
struct InspectRun {
  int exitStatus = -1;
  std::string out, err;
};

InspectRun inspect(const testing::TempTree& tmp, const std::string& file) {
  InspectRun r;
  const std::string errPath = tmp.path("inspect.err");
  // popen hands over standard output alone, so the shell sends standard error to a file. The
  // single quotes keep a path with spaces whole.
  const std::string cmd =
      std::string("'") + GRIMTALLY_INSPECT + "' '" + file + "' 2>'" + errPath + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the command to end, so the error file is complete when it is read below.
  int status = ::pclose(p);
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  r.err = testing::slurp(errPath);
  return r;
}

class Inspect : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test's body from running.
  void SetUp() override {
    if (std::string(GRIMTALLY_INSPECT).empty() || !std::filesystem::exists(GRIMTALLY_INSPECT)) {
      GTEST_SKIP() << "grimtally-inspect is not built";
    }
  }
  testing::TempTree tmp;
};

TEST_F(Inspect, PrintsPartitionsCountersAndCanonicalRecords) {
  // Zed's record in bracket 19 is kept and the one in bracket 60 is only counted as skipped, so
  // friendlyMatches and skippedNonTwink are 1 each and bracketCounts holds 19 alone. The guild
  // name loses its outer spaces and horde becomes H. The solo entry forms a second partition,
  // after the root.
  const std::string file = tmp.write("Grimtally.lua", R"(
GrimtallyDB = {
  homeGuild = " Twinks ", homeFaction = "horde",
  records = {Zed = {{bracket = 19, t = 600, mid = "m<1>"}, {bracket = 60}}},
  armory = {Ann = {level = 19}},
  feedbackQueue = {{category = "Bug Report", message = "hi & bye"}},
  solo = {x = {duels = {{w = "A", l = "B"}}}},
}
)");
  InspectRun r = inspect(tmp, file);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["dbName"], "GrimtallyDB");
  EXPECT_EQ(doc["uploader"], "Ann");
  ASSERT_EQ(doc["partitions"].size(), 2u);
  const auto& root = doc["partitions"][0];
  EXPECT_EQ(root["homeGuild"], "Twinks");
  EXPECT_EQ(root["homeFaction"], "H");
  EXPECT_EQ(root["isRoot"], true);
  EXPECT_EQ(root["friendlyMatches"], 1);
  EXPECT_EQ(root["skippedNonTwink"], 1);
  EXPECT_EQ(root["playerCount"], 1);
  EXPECT_EQ(root["uniqueBGCount"], 1);
  EXPECT_EQ(root["bracketCounts"], nlohmann::json::parse(R"({"19":1})"));
  const auto& solo = doc["partitions"][1];
  EXPECT_EQ(solo["homeGuild"], "Unclaimed / Scoreboard");
  EXPECT_EQ(solo["isSolo"], true);
  EXPECT_EQ(solo["duels"].size(), 1u);

  // The records are embedded byte for byte as they are uploaded.
  EXPECT_NE(r.out.find(
                R"({"owner":"Zed","isEnemy":false,"bracket":19,"bg":"WSG","t":600,"start":0,)"
                R"("dur":0,"won":null,"kb":0,"hk":0,"deaths":0,"dmg":0,"heal":0,"caps":0,"rets":0,)"
                R"("assaults":0,"defends":0,"pl":null,"pn":null,"med":"","mid":"m\u003c1\u003e"})"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find(R"({"category":"bug","bracket":0,"source":"addon","message":"hi \u0026 bye"})"),
      std::string::npos)
      << r.out;
}

TEST_F(Inspect, FailuresGoToStandardErrorWithStatusOne) {
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  };
  // An empty err stands for a message that is checked only in part. The cut file's position is its
  // end: 16 bytes in the first line with its newline and 13 in the second make 29, and the column
  // after those 13 is 14.
  const Case cases[] = {
      {"cut off", tmp.write("cut.lua", "GrimtallyDB = {\n  records = {"),
       "incomplete or truncated SavedVariables file (WoW may still be saving): unclosed table\n"
       "at line 2, column 14 (byte 29)\n"},
      {"no table", tmp.write("other.lua", "OtherDB = {}\n"),
       "could not find GrimtallyDB or EmberhollowDB table in SavedVariables file\n"},
      {"missing file", tmp.path("absent.lua"), ""},
      {"a folder", tmp.mkdir("dir"), ""},
  };
  for (const auto& c : cases) {
    InspectRun r = inspect(tmp, c.path);
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.err.empty()) {
      EXPECT_NE(r.err.find("cannot read"), std::string::npos) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace grimtally
