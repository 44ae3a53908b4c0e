/*
 * Checks how settings and sync state move between memory and the files config.json and state.json
 * in one data directory. Tests put a file there by hand or through the save functions, load it
 * again and compare. For the state, encodeState turns the loaded result into one text, so a single
 * comparison covers its fields. The loaders answer bad input with defaults instead of failing: a
 * wrong type in the settings costs that key, while in the state it drops everything. Tests of the
 * data directory's location change environment variables and rely on EnvGuard to put them back.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

namespace fs = std::filesystem;

using testing::TempTree;

// A failed read gives a marker text instead of an empty one, so a missing file cannot be mistaken
// for an empty file in a comparison.
std::string readText(const std::string& path) {
  auto r = readFile(path, 1 << 20);
  return r ? std::string(r->view()) : std::string("<unreadable>");
}

// Lists leftovers of saving, which writes under a ".tmp-" name; the tests expect none after a
// finished save. Only the folder itself is searched, not its subfolders.
std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (name.rfind(".tmp-", 0) == 0) out.push_back(name);
  }
  return out;
}

#ifndef _WIN32
unsigned permOf(const std::string& path) {
  struct stat st {};
  // EXPECT, because ASSERT cannot be used in a function that returns a value. If stat fails, the
  // zeroed struct gives mode 0, which matches no expected mode.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}
#endif

// Sets environment variables for one scope and restores them afterwards.
struct EnvGuard {
  // One entry per call of set, in call order; an empty optional records that the variable did not
  // exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the change, because the pointer from getenv may not outlive
    // it.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    testing::setEnvVar(name.c_str(), value);
  }
  ~EnvGuard() {
    // Undone in reverse, so that a variable set twice ends at its first value. With "a" at the
    // start, then "b", then "c", the list holds "a", "b"; going backwards writes "b" and finally
    // "a".
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      testing::setEnvVar(it->first.c_str(), it->second);
    }
  }
};

// What an empty state encodes to, and so the expected result for each state file that is missing
// or refused. Three maps and three numbers are written even when empty or zero.
constexpr std::string_view kEmptyState =
    R"({"fileHashes":{},"matchDigests":{},"profileDigests":{},"totalSyncedMatches":0,"totalSyncedBgs":0,"lastSyncAt":0})";

// The explicit folder comes first, then APPDATA, then the home folder, and a blank value counts as
// not set. The program's own folder name is appended to the last two but not to an explicit
// folder.
TEST(DataDir, EnvironmentRules) {
  // "@" stands for the test's temporary folder.
  struct Case {
    const char* name;
    // An empty optional means the variable does not exist, while "" means it exists without
    // content; the two are separate cases.
    std::optional<std::string> dataDir, appData, home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"explicit dir is trimmed and used as is", "  @/custom/deep \t", "@/appdata", "@/home",
       "@/custom/deep"},
      {"blank explicit dir falls back to APPDATA", "   ", "@/appdata", "@/home",
       "@/appdata/GrimtallyCompanion"},
      {"APPDATA is trimmed and the join cleaned", std::nullopt, " @/ad//x/../y/ ", "@/home",
       "@/ad/y/GrimtallyCompanion"},
      {"no APPDATA uses the home folder", std::nullopt, std::nullopt, "@/home",
       "@/home/AppData/Roaming/GrimtallyCompanion"},
      {"blank APPDATA uses the home folder", "", "  ", "@/home",
       "@/home/AppData/Roaming/GrimtallyCompanion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    auto sub = [&](std::optional<std::string> v) {
      if (!v) return v;
      // The search starts over after each replacement, so the temporary folder's own path must not
      // contain "@".
      for (std::size_t p; (p = v->find('@')) != std::string::npos;) v->replace(p, 1, tmp.root());
      return v;
    };
    // Declared after tmp, so it is destroyed first: the environment no longer points into the
    // temporary folder when that goes away.
    EnvGuard env;
    env.set("GRIMTALLY_DATA_DIR", sub(c.dataDir));
    // Set on all platforms, because the lookup honours APPDATA outside Windows too.
    env.set("APPDATA", sub(c.appData));
#ifdef _WIN32
    env.set("USERPROFILE", sub(c.home));
#else
    env.set("HOME", sub(c.home));
#endif
    auto dir = DataDir();
    ASSERT_TRUE(dir) << dir.error().text();
    // A folder the program joined has native separators; an explicit one is used as given.
    const bool joined = !c.dataDir || sub(c.dataDir)->find_first_not_of(" \t") == std::string::npos;
    EXPECT_EQ(*dir, joined ? TempTree::native(*sub(c.want)) : *sub(c.want));
    // DataDir creates the folder besides naming it; nothing in this row made it beforehand.
    auto info = statFile(*dir);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isDir);
    // The folder name must be appended once at most, and not at all below an explicit folder.
    EXPECT_FALSE(fs::exists(*dir + "/GrimtallyCompanion"));
  }
}

// A regular file stands where a parent folder is needed, so creation fails whatever rights the
// user running the test has.
TEST(DataDir, CreationFailureIsReturned) {
  TempTree tmp;
  tmp.write("file", "x");
  EnvGuard env;
  env.set("GRIMTALLY_DATA_DIR", tmp.path("file") + "/data");
  auto dir = DataDir();
  ASSERT_FALSE(dir);
  // The message has to name the path, as the system's reason alone would not say which folder
  // failed.
  EXPECT_NE(dir.error().text().find(tmp.path("file")), std::string::npos) << dir.error().text();
}

// Each key is judged alone: with "pollIntervalSec":"10" the interval falls back to 5 while
// customWowPath from the same file is kept. Only text that is not a JSON object loses everything.
TEST(LoadConfig, FileContents) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no config.json
    Config want;
  };
  // Starts from a default Config, so a row names only the three fields this table varies.
  auto cfg = [](std::string url, std::string path, std::int64_t poll) {
    Config c;
    c.APIURL = std::move(url);
    c.CustomWoWPath = std::move(path);
    c.PollIntervalSec = poll;
    return c;
  };
  const std::string def{kDefaultAPIURL};
  // The shortest accepted interval is 2. Smaller values are replaced by the default 5, not raised
  // to 2. 18446744073709551615 is 2^64-1 and would turn into -1 if it were cut to a signed 64-bit
  // number; it gives 5 as well. A blank URL is replaced, but one with blanks around it is kept
  // untrimmed.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, cfg(def, "", 5)},
      {"poll 0", R"({"pollIntervalSec":0})", cfg(def, "", 5)},
      {"poll 1", R"({"pollIntervalSec":1})", cfg(def, "", 5)},
      {"poll negative", R"({"pollIntervalSec":-30})", cfg(def, "", 5)},
      {"poll 2 is kept", R"({"pollIntervalSec":2})", cfg(def, "", 2)},
      {"poll as a string keeps the other keys",
       R"({"pollIntervalSec":"10","customWowPath":"D:\\WoW"})", cfg(def, "D:\\WoW", 5)},
      {"poll as a fraction", R"({"pollIntervalSec":7.5})", cfg(def, "", 5)},
      {"poll beyond 64 bits", R"({"pollIntervalSec":18446744073709551615})", cfg(def, "", 5)},
      {"blank url", R"({"apiUrl":"   "})", cfg(def, "", 5)},
      {"url with blanks is kept exactly", R"({"apiUrl":" http://127.0.0.1:9 "})",
       cfg(" http://127.0.0.1:9 ", "", 5)},
      {"url of the wrong type", R"({"apiUrl":42,"pollIntervalSec":9})", cfg(def, "", 9)},
      {"not JSON", "apiUrl = x", cfg(def, "", 5)},
      {"cut off", R"({"apiUrl":"http://a","pollIntervalSec":9)", cfg(def, "", 5)},
      {"not an object", R"(["http://a"])", cfg(def, "", 5)},
      {"null values keep defaults", R"({"apiUrl":null,"pollIntervalSec":null})", cfg(def, "", 5)},
      {"keys without regard to case",
       R"({"APIURL":"http://b","CustomWOWPath":"C:\\G","POLLINTERVALSEC":3})",
       cfg("http://b", "C:\\G", 3)},
      {"the later spelling wins", R"({"apiUrl":"http://first","ApiUrl":"http://second"})",
       cfg("http://second", "", 5)},
      {"unknown keys are ignored", R"({"theme":"dark","nested":{"a":[1,2]},"pollIntervalSec":4})",
       cfg(def, "", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    if (c.file) tmp.write("config.json", *c.file);
    Config got = LoadConfig(tmp.root());
    EXPECT_EQ(got.APIURL, c.want.APIURL);
    EXPECT_EQ(got.CustomWoWPath, c.want.CustomWoWPath);
    EXPECT_EQ(got.PollIntervalSec, c.want.PollIntervalSec);
    // No row sets a key, so the field must stay empty.
    EXPECT_EQ(got.APIKey, "");
    // Loading must not create the file: a directory without config.json is still without it
    // afterwards.
    EXPECT_EQ(fs::exists(tmp.path("config.json")), c.file.has_value()) << "LoadConfig wrote a file";
  }
}

// Whatever stands in the data directory, loading returns at once with the defaults: a FIFO
// has no writer to wait for, a device has no end, a huge file is not read at all.
TEST(LoadConfigAndState, OddFilesGiveTheDefaultsAtOnce) {
  struct Case {
    const char* name;
    // Returns nothing because ASSERT_EQ needs a void function; a failure leaves only this lambda,
    // not the test.
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
  // FIFOs and device links are POSIX things; Windows has the over-large file.
#ifndef _WIN32
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
#endif
      {"far over the limit",
       [](const std::string& p) {
         // resize_file needs an existing file, so one byte is written first.
         std::ofstream(p, std::ios::binary).put('x');
    // MinGW's resize stops below 2 GiB; a gigabyte is far over either file's limit too.
#ifdef _WIN32
         std::filesystem::resize_file(p, std::uintmax_t{1} << 30);
#else
         // 2^36 bytes are 64 GiB. Where the file system supports sparse files this takes almost no
         // disk space.
         std::filesystem::resize_file(p, std::uintmax_t{1} << 36);
#endif
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    c.make(tmp.path("config.json"));
    c.make(tmp.path("state.json"));
    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and the timed wait below would not see it become ready.
    auto loaded = std::async(std::launch::async, [&] {
      return std::pair(LoadConfig(tmp.root()), encodeState(LoadState(tmp.root())));
    });
    // The limit turns a loader that hangs into a reported failure instead of a test run that does
    // not end.
    if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "loading blocked";
#ifndef _WIN32
      // Opening and closing the write end gives a reader stuck on the FIFO its end of file, so
      // that get() below can return. O_NONBLOCK matters: without a reader, opening for writing
      // would otherwise block here as well.
      for (const char* name : {"config.json", "state.json"})
        ::close(::open(tmp.path(name).c_str(), O_WRONLY | O_NONBLOCK));
#endif
    }
    auto [cfg, state] = loaded.get();
    EXPECT_EQ(cfg.APIURL, kDefaultAPIURL);
    EXPECT_EQ(cfg.PollIntervalSec, 5);
    // One text comparison covers the whole state, so no field can be left half filled.
    EXPECT_EQ(state, kEmptyState);
  }
}

TEST(LoadConfig, ReadsEveryField) {
  TempTree tmp;
  tmp.write(
      "config.json",
      R"({"apiUrl":"https://x.test","customWowPath":"E:\\Games\\WoW","guildOverride":"<Twinks>",)"
      R"("factionOverride":"Horde","apiKey":"k-123","pollIntervalSec":12,"desktopNotices":false})");
  Config c = LoadConfig(tmp.root());
  EXPECT_EQ(c.APIURL, "https://x.test");
  EXPECT_EQ(c.CustomWoWPath, "E:\\Games\\WoW");
  EXPECT_EQ(c.GuildOverride, "<Twinks>");
  EXPECT_EQ(c.FactionOverride, "Horde");
  EXPECT_EQ(c.APIKey, "k-123");
  EXPECT_EQ(c.PollIntervalSec, 12);
  EXPECT_FALSE(c.DesktopNotices);
  // Checks the default apart from the file, which shows that the false above came from the JSON.
  EXPECT_TRUE(Config{}.DesktopNotices) << "on unless switched off";
}

TEST(EncodeConfig, ExactText) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  Config full;
  full.APIURL = "https://x.test/?a=1&b=<2>";
  full.CustomWoWPath = "C:\\Program Files\\World of Warcraft";
  full.GuildOverride = "Twinks";
  full.FactionOverride = "A";
  full.APIKey = "secret";
  full.PollIntervalSec = 30;
  Config quiet;
  quiet.DesktopNotices = false;
  Config fixed;
  // White space alone counts as blank, and the interval of 1 below is under the minimum of 2. Both
  // are replaced in the text, so the result equals that of a default Config.
  fixed.APIURL = " \t ";
  fixed.PollIntervalSec = 1;
  const std::vector<Case> cases = {
      {"defaults", Config{},
       "{\n  \"apiUrl\": \"https://grimtally.gg\",\n  \"pollIntervalSec\": 5\n}\n"},
      {"every field in order", full,
       "{\n  \"apiUrl\": \"https://x.test/?a=1\\u0026b=\\u003c2\\u003e\",\n"
       "  \"customWowPath\": \"C:\\\\Program Files\\\\World of Warcraft\",\n"
       "  \"guildOverride\": \"Twinks\",\n  \"factionOverride\": \"A\",\n"
       "  \"apiKey\": \"secret\",\n  \"pollIntervalSec\": 30\n}\n"},
      {"notices switched off, the only way the key is written", quiet,
       "{\n  \"apiUrl\": \"https://grimtally.gg\",\n  \"pollIntervalSec\": 5,\n"
       "  \"desktopNotices\": false\n}\n"},
      {"blank url and short poll are replaced", fixed,
       "{\n  \"apiUrl\": \"https://grimtally.gg\",\n  \"pollIntervalSec\": 5\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeConfig(c.cfg), c.want);
  }
}

TEST(SaveConfig, WritesOwnerOnlyFileThatLoadsBack) {
  TempTree tmp;
  Config c;
  c.CustomWoWPath = "D:\\WoW";
  c.APIKey = "k";
  ASSERT_TRUE(SaveConfig(tmp.root(), c));
  // Comparing with encodeConfig ties the file to the exact texts checked above; saving adds
  // nothing of its own.
  EXPECT_EQ(readText(tmp.path("config.json")), encodeConfig(c));
#ifndef _WIN32  // no permission bits on Windows
  EXPECT_EQ(permOf(tmp.path("config.json")), 0600u);
#endif
  // A finished save leaves no temporary file next to the real one.
  EXPECT_TRUE(tempFilesIn(tmp.root()).empty());
  Config back = LoadConfig(tmp.root());
  EXPECT_EQ(back.CustomWoWPath, "D:\\WoW");
  EXPECT_EQ(back.APIKey, "k");
}

// Problems with the whole file give one line and the defaults. Problems with single keys give a
// line each, naming the key as the file spells it, so "APIKEY" is not turned into "apiKey". Nulls
// and unknown keys are not reported.
TEST(LoadConfigReporting, EachProblemNamesTheFileAndWhatWasWrong) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> want;  // each problem line without the file's path in front
    // Has a default, so rows may leave it out; they then expect that no key is in use.
    std::string key = "";           // the API key in use after the load
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, {}},
      {"clean file", R"({"apiUrl":"http://a","pollIntervalSec":9,"extra":[1]})", {}},
      {"nulls are no problem", R"({"apiUrl":null})", {}},
      {"trailing comma",
       "{\n  \"apiUrl\": \"http://a\",\n  \"apiKey\": \"k\",\n}\n",
       {" is not valid JSON (parse error at line 4, column 1: syntax error while parsing object "
        "key - unexpected '}'; expected string literal); using the default settings"}},
      {"not an object",
       R"(["http://a"])",
       {" does not hold a JSON object; using the default settings"}},
      // The decoder quotes what it last read; the key is never repeated.
      {"unterminated key",
       "{\"customWowPath\":\"/x\",\n\"apiKey\":\"SECRET-KEY-123",
       {" is not valid JSON (parse error at line 2, column 25: syntax error while parsing value - "
        "invalid string: missing closing quote); using the default settings"}},
      {"bad literal after the key",
       "{\"apiKey\":\"SECRET-KEY-123\",\"x\":tru}",
       {" is not valid JSON (parse error at line 1, column 35: syntax error while parsing value - "
        "invalid literal); using the default settings"}},
      {"control character in the key",
       "{\"apiKey\":\"SECRET\x01KEY\"}",
       {" is not valid JSON (parse error at line 1, column 18: syntax error while parsing value - "
        "invalid string: control character U+0001 (SOH) must be escaped to \\u0001); using the "
        "default settings"}},
      {"number out of range",
       R"({"apiKey":"SECRET-KEY-123","pollIntervalSec":1e999})",
       {" is not valid JSON (a number is out of range); using the default settings"}},
      {"wrong types name their keys",
       R"({"pollIntervalSec":"10","APIKEY":7,"apiUrl":"http://a"})",
       {": \"pollIntervalSec\" should be a whole number of seconds; using its default instead",
        ": \"APIKEY\" should be a text in double quotes; using its default instead"}},
      {"notices as a word",
       R"({"desktopNotices":"off"})",
       {": \"desktopNotices\" should be true or false; using its default instead"}},
      // A key is sent as the page takes one: visible ASCII, no spaces, blanks around it trimmed.
      {"a line break in the key would add a header",
       R"({"apiKey":"SECRET\r\nX-Other: 1","apiUrl":"http://a"})",
       {": \"apiKey\" holds characters that cannot be sent; using no key instead"}},
      {"a line feed alone, under another spelling",
       R"({"APIKEY":"SECRET\nKEY"})",
       {": \"APIKEY\" holds characters that cannot be sent; using no key instead"}},
      {"a space inside the key",
       R"({"apiKey":"SECRET KEY"})",
       {": \"apiKey\" holds characters that cannot be sent; using no key instead"}},
      {"a delete character",
       R"({"apiKey":"SECRET\u007fKEY"})",
       {": \"apiKey\" holds characters that cannot be sent; using no key instead"}},
      {"a letter beyond ASCII",
       R"({"apiKey":"SECRET\u00e9"})",
       {": \"apiKey\" holds characters that cannot be sent; using no key instead"}},
      {"blanks around the key are no problem",
       R"({"apiKey":"  SECRET-KEY-123\r\n"})",
       {},
       "  SECRET-KEY-123\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    if (c.file) tmp.write("config.json", *c.file);
    ConfigLoad got = loadConfigReporting(tmp.root());
    std::vector<std::string> want;
    // The expected lines get the path in front here, because the temporary folder differs from row
    // to row.
    for (const auto& line : c.want) want.push_back(tmp.path("config.json") + line);
    EXPECT_EQ(got.problems, want);
    // The longer sample keys start with SECRET, so one search shows that no message repeats any
    // part of them from the start.
    for (const auto& line : got.problems) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    // Both loaders must agree on the settings; they differ in what they report.
    EXPECT_EQ(got.config.APIURL, LoadConfig(tmp.root()).APIURL);
    EXPECT_EQ(got.config.APIKey, c.key);
  }
}

#ifndef _WIN32  // Windows has no permission bits; the folder under %APPDATA% is the user's own
// The key is in config.json: its folder is made for its user alone, and a config.json written
// by hand with the editor's 0644 is made 0600 as soon as it is read.
TEST(DataDir, OnlyItsUserMayLookInside) {
  TempTree tmp;
  EnvGuard env;
  // Neither "parent" nor "data" exists yet, so one call has to create both levels.
  env.set("GRIMTALLY_DATA_DIR", tmp.path("parent/data"));
  auto dir = DataDir();
  ASSERT_TRUE(dir) << dir.error().text();
  // The last folder is closed to group and others, while its parent gets ordinary rights, as the
  // next check shows.
  EXPECT_EQ(permOf(*dir), 0700u);
  // The mask ignores write permission for group and others, which depends on the umask: 0775 and
  // 0755 both compare as 0755.
  EXPECT_EQ(permOf(tmp.path("parent")) & 0755, 0755u & permOf(tmp.root())) << "parents as usual";
  // A folder that is there already is the user's to set.
  fs::create_directories(tmp.path("mine"));
  ::chmod(tmp.path("mine").c_str(), 0750);
  env.set("GRIMTALLY_DATA_DIR", tmp.path("mine"));
  ASSERT_TRUE(DataDir());
  // The mode is set only on creation; a folder that exists keeps its 0750.
  EXPECT_EQ(permOf(tmp.path("mine")), 0750u);

  // The mode is set separately afterwards, because that of a new file depends on the umask.
  tmp.write("mine/config.json", R"({"apiKey":"k"})");
  ::chmod(tmp.path("mine/config.json").c_str(), 0644);
  EXPECT_EQ(loadConfigReporting(tmp.path("mine")).config.APIKey, "k");
  // Reading alone narrowed 0644 to 0600, without any save in between.
  EXPECT_EQ(permOf(tmp.path("mine/config.json")), 0600u);
}
#endif

// A folder in the file's place cannot be read, whoever runs the test.
TEST(LoadConfigReporting, UnreadableFileIsAProblemAndIsKeptAside) {
  TempTree tmp;
  // Writing a file below it makes config.json a folder.
  tmp.write("config.json/note", "mine");
  ConfigLoad got = loadConfigReporting(tmp.root());
  ASSERT_EQ(got.problems.size(), 1u);
  // Only the beginning is compared: the reason inside the brackets comes from the system and
  // varies by platform.
  EXPECT_TRUE(got.problems[0].starts_with(tmp.path("config.json") + " could not be read ("))
      << got.problems[0];
  auto kept = saveConfigKeepingInvalid(tmp.root(), Config{});
  ASSERT_TRUE(kept) << kept.error().text();
  // The folder was moved aside with its content, which frees the name for the new file.
  EXPECT_EQ(readText(tmp.path("config.json.invalid/note")), "mine");
  EXPECT_EQ(readText(tmp.path("config.json")), encodeConfig(Config{}));
}

// The save returns the path under which the unusable file was kept, or an empty text if there was
// nothing to keep. The old content must survive exactly, since it may hold settings worth
// repairing by hand.
TEST(SaveConfig, KeepsAFileThatCouldNotBeUsedByteForByte) {
  TempTree tmp;
  // The comma before the closing brace makes this invalid JSON, though a person can still read the
  // key and URL in it.
  const std::string broken = "{\n  \"apiUrl\": \"https://x.test\",\n  \"apiKey\": \"k-1\",\n}\n";
  tmp.write("config.json", broken);
  Config c;
  c.CustomWoWPath = "/games/wow";
  auto kept = saveConfigKeepingInvalid(tmp.root(), c);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, tmp.path("config.json.invalid"));
  EXPECT_EQ(readText(tmp.path("config.json.invalid")), broken);
  EXPECT_EQ(readText(tmp.path("config.json")), encodeConfig(c));

  // A clean file is simply replaced; a later unusable one gets the next free number.
  kept = saveConfigKeepingInvalid(tmp.root(), c);
  ASSERT_TRUE(kept);
  // The first save left a valid file, so the second has nothing to set aside.
  EXPECT_EQ(*kept, "");
  // Valid JSON with one wrong type counts as unusable too, because saving over it would lose what
  // was typed there.
  tmp.write("config.json", R"({"pollIntervalSec":"often"})");
  // Occupies the second name. The names run .invalid, .invalid.2, .invalid.3, so the next file
  // kept has to skip to 3 without overwriting either of the others.
  tmp.write("config.json.invalid.2", "taken");
  // Plain SaveConfig also sets the unusable file aside; it only does not return the name.
  ASSERT_TRUE(SaveConfig(tmp.root(), c));
  EXPECT_EQ(readText(tmp.path("config.json.invalid")), broken);
  EXPECT_EQ(readText(tmp.path("config.json.invalid.2")), "taken");
  EXPECT_EQ(readText(tmp.path("config.json.invalid.3")), R"({"pollIntervalSec":"often"})");
  EXPECT_TRUE(tempFilesIn(tmp.root()).empty());
}

// Fills every map, total and text that encodeState writes, so a field lost in writing or reading
// shows up in a comparison.
SyncState sampleState() {
  SyncState s;
  // The backslashes of a Windows path have to be escaped in the JSON and come back single.
  s.FileHashes["C:\\WoW\\_forever_\\WTF\\Account\\A\\SavedVariables\\Grimtally.lua"] =
      std::string(64, 'a');
  // Given out of order on purpose. The output is sorted by bytes: "Z" (0x5A), "a" (0x61), "b"
  // (0x62), then "é", which starts with 0xC3.
  s.MatchDigests = {{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"Z", "0"}};
  s.ProfileDigests = {{"p", "d"}};
  s.DuelDigests = {{"d1", "x"}};
  s.MakgoraDigests = {{"m1", "y"}};
  s.FeedbackDigests = {{"f1", "z"}};
  s.SyncedBGKeys = {{"wsg|1", true}, {"ab|2", true}};
  s.TotalSyncedMatches = 4;
  s.TotalSyncedBGs = 2;
  s.LastSyncAt = 1766380000;
  s.LastSyncSummary = "Synced 4 matches for <Twinks> & friends";
  return s;
}

TEST(EncodeState, ExactText) {
  // The duel, makgora and feedback digests, the battleground keys and the summary are left out
  // when empty, unlike the other members.
  EXPECT_EQ(encodeState(SyncState{}), kEmptyState);
  EXPECT_EQ(
      encodeState(sampleState()),
      R"({"fileHashes":{"C:\\WoW\\_forever_\\WTF\\Account\\A\\SavedVariables\\Grimtally.lua":")" +
          std::string(64, 'a') +
          R"("},"matchDigests":{"Z":"0","a":"1","b":"2","é":"3"},"profileDigests":{"p":"d"},)"
          R"("duelDigests":{"d1":"x"},"makgoraDigests":{"m1":"y"},"feedbackDigests":{"f1":"z"},)"
          R"("syncedBgKeys":{"ab|2":true,"wsg|1":true},"totalSyncedMatches":4,"totalSyncedBgs":2,)"
          R"("lastSyncAt":1766380000,"lastSyncSummary":"Synced 4 matches for \u003cTwinks\u003e \u0026 friends"})");
}

// The state is taken whole or not at all, unlike the settings: in
// {"fileHashes":{"f":"h"},"matchDigests":{"k":1}} the wrong type of "k" also discards the valid
// file hash. Null for a map is the exception and reads as an empty map.
TEST(LoadState, FileContents) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string want;  // encodeState of the loaded state
  };
  const std::string empty{kEmptyState};
  const std::vector<Case> cases = {
      {"missing", std::nullopt, empty},
      {"empty file", "", empty},
      {"not JSON", "state", empty},
      {"cut off", R"({"fileHashes":{"a":"b"},"matchDigests":{"k":)", empty},
      {"not an object", "[1,2]", empty},
      {"JSON null", "null", empty},
      {"a wrong-typed total drops everything",
       R"({"matchDigests":{"k":"d"},"totalSyncedMatches":"1"})", empty},
      {"a wrong-typed digest drops everything",
       R"({"fileHashes":{"f":"h"},"matchDigests":{"k":1}})", empty},
      {"a map given as a list drops everything", R"({"fileHashes":{"f":"h"},"syncedBgKeys":["a"]})",
       empty},
      {"null map is empty, the rest is kept", R"({"fileHashes":null,"totalSyncedMatches":3})",
       R"({"fileHashes":{},"matchDigests":{},"profileDigests":{},"totalSyncedMatches":3,"totalSyncedBgs":0,"lastSyncAt":0})"},
      {"keys without regard to case, unknown keys ignored",
       R"({"FILEHASHES":{"f":"h"},"LastSyncSummary":"s","extra":{"x":[true]},"TOTALSYNCEDBGS":7})",
       R"({"fileHashes":{"f":"h"},"matchDigests":{},"profileDigests":{},"totalSyncedMatches":0,"totalSyncedBgs":7,"lastSyncAt":0,"lastSyncSummary":"s"})"},
      {"escaped text reads back", encodeState(sampleState()), encodeState(sampleState())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    if (c.file) tmp.write("state.json", *c.file);
    // Encoding the result again brings any accepted spelling into one form, so the expected text
    // need not resemble the input.
    EXPECT_EQ(encodeState(LoadState(tmp.root())), c.want);
  }
}

// The text SaveState writes is read by a quick path of its own; every other spelling of the
// same JSON, and every damage, must read as the general JSON reader has it.
TEST(LoadState, SavedTextAndOtherSpellingsReadAlike) {
  // Builds a state in the saved layout around the given match digests. The tail goes in after
  // lastSyncAt, still inside the object, which lets a row repeat a member: the second
  // totalSyncedBgs then wins over the 0 before it.
  auto withMatches = [](std::string_view members, std::string_view tail = "") {
    return cat(R"({"fileHashes":{},"matchDigests":{)", members,
               R"(},"profileDigests":{},"totalSyncedMatches":0,"totalSyncedBgs":0,"lastSyncAt":0)",
               tail, "}");
  };
  const std::string empty{kEmptyState};
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as saved", withMatches(R"("a":"1","b":"2")"), withMatches(R"("a":"1","b":"2")")},
      {"white space between tokens", "\n{ \"matchDigests\" : { \"a\" : \"1\" } }\n",
       withMatches(R"("a":"1")")},
      {"map keys out of order", withMatches(R"("b":"2","a":"1")"),
       withMatches(R"("a":"1","b":"2")")},
      {"a key twice: the later value", withMatches(R"("a":"1","a":"2")"),
       withMatches(R"("a":"2")")},
      {"a member twice: the later value", R"({"lastSyncAt":5,"lastSyncAt":7})",
       R"({"fileHashes":{},"matchDigests":{},"profileDigests":{},"totalSyncedMatches":0,"totalSyncedBgs":0,"lastSyncAt":7})"},
      {"members in another order", R"({"lastSyncAt":3,"fileHashes":{"f":"h"}})",
       R"({"fileHashes":{"f":"h"},"matchDigests":{},"profileDigests":{},"totalSyncedMatches":0,"totalSyncedBgs":0,"lastSyncAt":3})"},
      {"null digest", withMatches(R"("a":null)"), withMatches(R"("a":"")")},
      {"escapes", withMatches(R"("\u00e9\/\n":"\"\\\u003c")"),
       withMatches("\"\xc3\xa9/\\n\":\"\\\"\\\\\\u003c\"")},
      {"surrogate pair", withMatches(R"("\ud83d\ude00":"1")"),
       withMatches("\"\xf0\x9f\x98\x80\":\"1\"")},
      {"lone surrogate", withMatches(R"("\ud800":"1")"), empty},
      {"escape of an unknown letter", withMatches(R"("\x41":"1")"), empty},
      {"raw control character", withMatches("\"a\tb\":\"1\""), empty},
      {"valid UTF-8", withMatches("\"\xe4\xb8\xad\xef\xbf\xbd\":\"1\""),
       withMatches("\"\xe4\xb8\xad\xef\xbf\xbd\":\"1\"")},
      {"overlong UTF-8", withMatches("\"\xc0\x80\":\"1\""), empty},
      {"encoded surrogate", withMatches("\"\xed\xa0\x80\":\"1\""), empty},
      {"beyond U+10FFFF", withMatches("\"\xf4\x90\x80\x80\":\"1\""), empty},
      {"stray continuation byte", withMatches("\"a\x80\":\"1\""), empty},
      {"cut-off sequence", withMatches("\"\xe4\xb8\":\"1\""), empty},
      {"largest total", withMatches("", R"(,"totalSyncedBgs":9223372036854775807)"),
       R"({"fileHashes":{},"matchDigests":{},"profileDigests":{},"totalSyncedMatches":0,"totalSyncedBgs":9223372036854775807,"lastSyncAt":0})"},
      {"negative total", R"({"totalSyncedBgs":-5})",
       R"({"fileHashes":{},"matchDigests":{},"profileDigests":{},"totalSyncedMatches":0,"totalSyncedBgs":-5,"lastSyncAt":0})"},
      {"total past int64", R"({"totalSyncedBgs":9223372036854775808})", empty},
      {"leading zero", R"({"totalSyncedBgs":07})", empty},
      {"fraction", R"({"totalSyncedBgs":1.0})", empty},
      {"boolean map", R"({"syncedBgKeys":{"a":true,"b":false}})",
       R"({"fileHashes":{},"matchDigests":{},"profileDigests":{},"syncedBgKeys":{"a":true,"b":false},"totalSyncedMatches":0,"totalSyncedBgs":0,"lastSyncAt":0})"},
      {"text after the object", withMatches(R"("a":"1")") + "x", empty},
      {"trailing line feed", withMatches(R"("a":"1")") + "\n", withMatches(R"("a":"1")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tmp;
    tmp.write("state.json", c.file);
    // The quick path and the general reader are held to the same expected text, so a difference
    // between them fails whichever one took the input.
    EXPECT_EQ(encodeState(LoadState(tmp.root())), c.want);
  }
}

TEST(LoadState, SummaryWithAngleBracketsRoundTrips) {
  TempTree tmp;
  SyncState s;
  s.LastSyncSummary = "<Twinks> 3 matches & 1 duel";
  ASSERT_TRUE(SaveState(tmp.root(), s));
  // Looks at the file itself first, because a round trip alone would also pass if the brackets
  // were written without escapes.
  EXPECT_NE(readText(tmp.path("state.json")).find(R"(\u003cTwinks\u003e 3 matches \u0026 1 duel)"),
            std::string::npos);
  EXPECT_EQ(LoadState(tmp.root()).LastSyncSummary, s.LastSyncSummary);
}

TEST(SaveState, WritesExactOwnerOnlyFile) {
  TempTree tmp;
  ASSERT_TRUE(SaveState(tmp.root(), SyncState{}));
  // Unlike config.json, this file has no line feed at the end.
  EXPECT_EQ(readText(tmp.path("state.json")), kEmptyState);
#ifndef _WIN32  // no permission bits on Windows
  EXPECT_EQ(permOf(tmp.path("state.json")), 0600u);
#endif
  // The second save meets an existing file, so replacing is covered as well as creating.
  ASSERT_TRUE(SaveState(tmp.root(), sampleState()));
  EXPECT_EQ(readText(tmp.path("state.json")), encodeState(sampleState()));
  EXPECT_TRUE(tempFilesIn(tmp.root()).empty());
}

// A child process saves two states in turn until it is killed at a random moment. Whatever the
// moment, the file must then hold one of the two complete texts, not a mixture, a part or nothing.
TEST(WriteFileAtomic, KilledWriterLeavesOldOrNewContent) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a forked writer at random moments; Windows has no fork";
#else
  TempTree tmp;
  SyncState a = sampleState();
  SyncState b;
  // Makes the second text nearly 100 KB, against a few hundred bytes for the first. The longer
  // write gives the kill more chance to land in the middle, and the lengths tell a cut text from a
  // whole one.
  for (int i = 0; i < 2000; ++i) b.MatchDigests[std::to_string(i)] = std::string(40, 'f');
  b.TotalSyncedMatches = 2000;
  const std::string textA = encodeState(a), textB = encodeState(b);
  // Puts a complete file in place first; otherwise a child killed before its first save would
  // leave nothing to compare.
  ASSERT_TRUE(SaveState(tmp.root(), a));

  // The fixed seed repeats the same delays on each run, although the point a child has reached by
  // then still varies.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must not leave this loop, or it would go on running the test as a second copy.
      // The first text it writes is b, since flip starts as false.
      for (bool flip = false;; flip = !flip) (void)SaveState(tmp.root(), flip ? a : b);
    }
    ::usleep(static_cast<useconds_t>(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that nothing writes to the file during the checks
    // below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that the signal ended the child; one that had stopped by itself would prove nothing
    // about an interrupted save.
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string got = readText(tmp.path("state.json"));
    // Either text is right, because the kill may come before or after the switch to the new file.
    ASSERT_TRUE(got == textA || got == textB)
        << "round " << round << ": " << got.size() << " bytes";
    // The loader has to accept the file too. As it answers damage with the empty state, which
    // equals neither text, a refused file fails here.
    std::string decoded = encodeState(LoadState(tmp.root()));
    ASSERT_TRUE(decoded == textA || decoded == textB) << "round " << round;
  }
#endif
}

}  // namespace
}  // namespace grimtally
