// The built program's command line: exit status and both streams, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/run_program.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using ProgramRun = testing::ProgramResult;

// HOME points into the temporary tree too, so no real game folder is ever found.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& dataDir,
                      const testing::TempTree& tmp,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  return testing::runProgramWithDataDir(args, dataDir, tmp.root(), limit,
                                        {{"HOME", tmp.path("home")}, {"APPDATA", std::nullopt}});
}

std::string textOr(const std::string& path, std::string_view missing) {
  auto r = readFile(path, 1 << 20);
  return r ? std::string(r->view()) : std::string(missing);
}

// The full text is compared byte for byte, both after a help flag (exit status 0) and after the
// message of a parse error (exit status 2). A new flag or a changed default must be entered here
// too, at its place in the order and with the tab after the four spaces kept. The first line
// carries GRIMTALLY_BIN, so it follows the path of the built program.
std::string usage() {
  return std::string("Usage of ") + GRIMTALLY_BIN +
         ":\n"
         "  -background\n"
         "    \tStart silently without opening the status page (used for login auto-start)\n"
         "  -force\n"
         "    \tWith --once, force a full sync ignoring local delta cache\n"
         "  -no-browser\n"
         "    \tDo not auto-open the status page in browser on startup\n"
         "  -no-tray\n"
         "    \tShow no notification-area icon and no desktop notices\n"
         "  -once\n"
         "    \tRun a single sync pass and exit\n"
         "  -port int\n"
         "    \tLocal status UI port (127.0.0.1 only) (default 47821)\n"
         "  -version\n"
         "    \tPrint version and exit\n";
}

// Every case ends before the data directory step, so none may create it.
TEST(CommandLine, ExitStatusAndStreams) {
  // Must change together with the version the program prints, or the cases that expect it fail.
  const std::string version = "Grimtally AutoSync v1.0.0\n";
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string out, err;
  };
  // Arguments are read from left to right and the first stop wins: --h ends the run before --bogus
  // is seen, and the plain word in `--version extra --bogus` ends the flags. --port takes the next
  // argument even when it starts with a dash, as -3 shows. A repeated flag keeps its last value,
  // so --version=false followed by --version still prints the version. 08080 is a parse error and
  // not 8080, while a number of 20 digits, too large for 64 bits, is out of range.
  const std::vector<Case> cases = {
      {{"--version"}, 0, version, ""},
      {{"-version"}, 0, version, ""},
      {{"--once", "--force", "--port=48000", "--version"}, 0, version, ""},
      {{"--version", "--background", "--no-browser"}, 0, version, ""},
      {{"--port", "-3", "--version"}, 0, version, ""},
      {{"--version", "extra", "--bogus"}, 0, version, ""},
      {{"--version=false", "--version"}, 0, version, ""},
      {{"-h"}, 0, "", usage()},
      {{"--help"}, 0, "", usage()},
      {{"-help"}, 0, "", usage()},
      {{"--h", "--bogus"}, 0, "", usage()},
      {{"--once", "--help"}, 0, "", usage()},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage()},
      {{"--version", "--port=abc"},
       2,
       "",
       "invalid value \"abc\" for flag -port: parse error\n" + usage()},
      {{"--port=08080"}, 2, "", "invalid value \"08080\" for flag -port: parse error\n" + usage()},
      {{"--port", "1_"}, 2, "", "invalid value \"1_\" for flag -port: parse error\n" + usage()},
      {{"--port=99999999999999999999"},
       2,
       "",
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n" + usage()},
      {{"--port"}, 2, "", "flag needs an argument: -port\n" + usage()},
      {{"--once=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -once: parse error\n" + usage()},
      {{"---once"}, 2, "", "bad flag syntax: ---once\n" + usage()},
      {{"-=once"}, 2, "", "bad flag syntax: -=once\n" + usage()},
  };
  for (const auto& c : cases) {
    // Brackets show where an argument ends: --port and -3 given apart are traced as [--port][-3],
    // which a plain join would not tell from one argument.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    testing::TempTree tmp;
    // path() only names the folder, unlike mkdir(), so if it exists after the run, the program
    // made it.
    const std::string dataDir = tmp.path("data");
    ProgramRun r = runProgram(c.args, dataDir, tmp);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dataDir)) << "data directory created";
  }
}

// The service stops at once on a value that is no port; the flag itself parses as before.
TEST(CommandLine, PortOutsideTheRangeStopsTheService) {
  // 0 and 65536 lie just outside the range 1 to 65535, one at either end. The element type is
  // std::string so that the expected message can be joined with +.
  for (const std::string port : {"0", "-5", "70000", "65536"}) {
    SCOPED_TRACE(port);
    testing::TempTree tmp;
    // Without --once or --version the run goes on to start the service. The refusal gives status
    // 1, while a value that fails to parse gives 2.
    ProgramRun r = runProgram({"--no-browser", "--port", port}, tmp.path("data"), tmp);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Grimtally AutoSync startup error: --port " + port +
                         " is not a port number (use 1 to 65535)\n");
    EXPECT_FALSE(std::filesystem::exists(tmp.path("data/active_port")));
  }
}

TEST(CommandLine, DataDirectoryFailureExitsWithOne) {
  testing::TempTree tmp;
  tmp.write("plain", "a file, not a folder");
  // A regular file stands where a parent folder is needed, so creating plain/data fails for root
  // as well; taking away permissions would not stop root.
  const std::string dataDir = tmp.path("plain/data");
  ProgramRun r = runProgram({"--once"}, dataDir, tmp);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  // Only the start of the line is fixed, as the rest depends on the path and on the reason for the
  // failure. The checks after it ask that the path is named and that the sole newline is the last
  // character.
  const std::string prefix = "Grimtally AutoSync: could not create config directory: ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
  EXPECT_NE(r.err.find(tmp.path("plain")), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
}

// A single pass that finds no SavedVariables file succeeds and prints the stored summary,
// and says on standard error where it looked; it writes neither file.
TEST(CommandLine, OncePassWithoutFiles) {
  // An unset config or state means that the file is not written before the run, and then it must
  // also be absent afterwards. The default err is the message of a search without a custom folder.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> config, state;
    std::string out;
    std::string err = "No Grimtally SavedVariables file was found in the usual game folders\n";
  };
  const std::string noService = R"({"apiUrl":"http://127.0.0.1:9","pollIntervalSec":2})";
  const std::string customEmpty =
      R"({"apiUrl":"http://127.0.0.1:9","customWowPath":"@/empty-game-folder"})";
  const std::string stored =
      R"({"fileHashes":{},"matchDigests":{},"profileDigests":{},"totalSyncedMatches":2,)"
      R"("totalSyncedBgs":1,"lastSyncAt":1766380000,"lastSyncSummary":"Synced 2 matches for \u003cTwinks\u003e"})";
  // With no summary to print, the output is still `Done: ` with its trailing space. The damaged
  // state, cut off after its first key, counts as nothing stored: the pass succeeds and the file
  // keeps its broken content. A custom folder changes the message on standard error but not the
  // exit status.
  const std::vector<Case> cases = {
      {"nothing stored", {"--once"}, std::nullopt, std::nullopt, "Done: \n"},
      {"one dash, forced", {"-once", "-force"}, noService, std::nullopt, "Done: \n"},
      {"stored summary",
       {"--once", "--port=1"},
       noService,
       stored,
       "Done: Synced 2 matches for <Twinks>\n"},
      {"custom folder without files",
       {"--force", "--once"},
       customEmpty,
       stored,
       "Done: Synced 2 matches for <Twinks>\n",
       "No Grimtally.lua or Emberhollow.lua was found below @/empty-game-folder, searched as a "
       "World of Warcraft, _forever_, WTF, Account, account or SavedVariables folder, as a drive "
       "that holds World of Warcraft (at its top, in Program Files, Games, Battle.net or "
       "Blizzard), and as a Wine prefix whose drive_c holds it in one of those places.\n"},
      {"damaged state", {"--once"}, noService, "{\"fileHashes\":", "Done: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tmp;
    tmp.mkdir("home");
    // Made in every case, though one alone names it: the custom path must lead to a folder that
    // exists and is empty, not to one that is missing.
    tmp.mkdir("empty-game-folder");
    const std::string dataDir = tmp.mkdir("data");
    std::string config = c.config.value_or("");
    // The tree's root is known only now, so each @ is filled in here. The result stays in `config`
    // because the file must still equal it after the run.
    for (std::size_t p; (p = config.find('@')) != std::string::npos;)
      config.replace(p, 1, tmp.root());
    if (c.config) tmp.write("data/config.json", config);
    if (c.state) tmp.write("data/state.json", *c.state);
    ProgramRun r = runProgram(c.args, dataDir, tmp);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err;
    // One replacement is enough, as the expected texts hold at most one @.
    if (auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, tmp.root());
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(textOr(tmp.path("data/config.json"), "<none>"), c.config ? config : "<none>");
    EXPECT_EQ(textOr(tmp.path("data/state.json"), "<none>"), c.state.value_or("<none>"));
  }
}

// What a player may not read is named as such, with what to do: a folder on the game's way,
// or the file itself (which fails the pass, as any file that cannot be read does).
TEST(CommandLine, OnceNamesWhatItMayNotRead) {
  struct Case {
    const char* name;
    const char* locked;
    int exitStatus;
    std::string err;  // '@' stands for the tree
  };
  const std::string advice =
      ": give your user read access (chmod -R u+rX on a folder of your own; otherwise ask its "
      "owner, or add your user to its group), or pick another folder.";
  const std::string file = "@/game/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua";
  // A locked folder hides the file in it, so the pass has no file to fail on and exits with 0. A
  // locked file is still found by its name, since its folder can be listed; its failed read gives
  // status 1 and a second line with the system's error.
  const Case cases[] = {
      {"a folder", "game/_forever_/WTF", 0,
       "Grimtally AutoSync has no permission to read @/game/_forever_/WTF" + advice + "\n"},
      {"the file", "game/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua", 1,
       "Grimtally AutoSync has no permission to read " + file + advice +
           " It is read again at the next check.\nSync failed: open " + file +
           ": Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tmp;
    tmp.mkdir("home");
    const std::string dataDir = tmp.mkdir("data");
    // The program runs below as an ordinary user, who need not be the one that made the tree, so
    // the data directory is opened to everybody; the log file must be written there.
    std::filesystem::permissions(dataDir, std::filesystem::perms::all);
    tmp.write("game/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua",
              "GrimtallyDB = {\n  [\"homeGuild\"] = \"Iron Vow\",\n}\n" + std::string(80, ' '));
    tmp.write("data/config.json", R"({"apiUrl":"http://127.0.0.1:9","customWowPath":")" +
                                      tmp.path("game/_forever_") + "\"}");
    // Locked last, because the writes above need the path.
    std::filesystem::permissions(tmp.path(c.locked), std::filesystem::perms::none);
    // Root can read a file whatever its mode, so the run must be unprivileged for the lock to have
    // an effect when the tests themselves run as root.
    ProgramRun r =
        testing::runProgramWithDataDir({"--once"}, dataDir, tmp.root(), std::chrono::seconds(20),
                                       {{"HOME", tmp.path("home")}, {"APPDATA", std::nullopt}},
                                       /*unprivileged=*/true);
    // Given back before the skip and the checks, so that no way out of the loop leaves a folder
    // locked when the tree is cleared.
    std::filesystem::permissions(tmp.path(c.locked), std::filesystem::perms::owner_all);
    // Status 122 is taken as the sign that the user could not be switched. The skip returns from
    // the test, so cases still to come are not run either.
    if (r.exitStatus == 122) GTEST_SKIP() << "cannot run as an ordinary user here";
    std::string err = c.err;
    // The expected text of the file case names the path twice, hence the loop.
    for (std::size_t p; (p = err.find('@')) != std::string::npos;) err.replace(p, 1, tmp.root());
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.err, err);
    // The same line went to the log file, once.
    const std::string log = textOr(tmp.path("data/grimtally-autosync.log"), "");
    // Only the first line is looked for in the log, not the `Sync failed` line. When its first and
    // last positions there are equal, it occurs once.
    const std::string line = err.substr(0, err.find('\n'));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
}

// Start-up neither waits on a FIFO nor reads a device without end where the data files
// belong, and it clears away what killed saves left behind, but nothing younger or not ours.
TEST(CommandLine, StartUpWithOddDataFiles) {
  struct Case {
    const char* name;
    const char* link;  // the target of a symbolic link; nullptr: a FIFO
  };
  // Within a case both data files are of the same odd kind. Opening a FIFO to read normally blocks
  // until a writer comes, and /dev/zero never reaches an end, so a plain read to the end would
  // hang on either.
  for (const Case& c : {Case{"FIFOs", nullptr}, Case{"links to /dev/zero", "/dev/zero"}}) {
    SCOPED_TRACE(c.name);
    testing::TempTree tmp;
    tmp.mkdir("home");
    const std::string dataDir = tmp.mkdir("data");
    for (const char* name : {"config.json", "state.json"}) {
      const std::string p = tmp.path(std::string("data/") + name);
      ASSERT_EQ(c.link ? ::symlink(c.link, p.c_str()) : ::mkfifo(p.c_str(), 0600), 0);
    }
    // The three names differ in one condition at a time. .tmp-1234 has a number after the dash and
    // is made an hour old, so it goes; .tmp-5678 has the same form but is new, so it stays;
    // .tmp-notes is as old as the first but has no number, so it stays.
    const std::string old = tmp.write("data/.tmp-1234", "a killed save");
    const std::string young = tmp.write("data/.tmp-5678", "a save going on");
    const std::string other = tmp.write("data/.tmp-notes", "not ours");
    const struct timespec hourAgo = {::time(nullptr) - 3600, 0};
    // utimensat takes the access time first and the modification time second; both are set 3600
    // seconds back.
    const struct timespec times[2] = {hourAgo, hourAgo};
    for (const std::string& p : {old, other})
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    ProgramRun r = runProgram({"--once"}, dataDir, tmp, std::chrono::seconds(20));
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Done: \n");
    const std::string config = tmp.path("data/config.json");
    EXPECT_NE(r.err.find("Grimtally AutoSync: " + config + " could not be read (open " + config +
                         ": not a regular file); using the default settings\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(young));
    EXPECT_TRUE(std::filesystem::exists(other));
  }
}

}  // namespace
}  // namespace grimtally
