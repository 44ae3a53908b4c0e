/*
 * Tests what the page is told about the watcher. composeStatus turns the watcher's parts into a
 * StatusSnapshot, and encodeStatusJSON turns that into text; many tests fill a Parts, take its
 * snapshot and compare members, while others build a snapshot by hand to try the encoder alone.
 * The clock is fixed and the data folder is one that should not exist, so results do not hang on
 * the time or the machine, apart from the platform's name and path separator. One test asks a real
 * watcher, and the last checks the label made from a file's path and guilds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "watcher/activity_log.h"
#include "watcher/discovery.h"
#include "watcher/status.h"
#include "watcher/watcher.h"

namespace grimtally {
namespace {

// The "now" of each composed snapshot and the time of the log lines, so times in the expected text
// can be written out, such as kNow + 20 as 1700000020.
constexpr std::int64_t kNow = 1'700'000'000;

std::chrono::system_clock::time_point unixTime(std::int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// What the watcher holds, as composeStatus is given it.
struct Parts {
  // Keyed by path, so rows reach composeStatus in path order whatever order a test puts them in.
  std::map<std::string, WatchedFileInfo> files;
  ActivityLog log;
  SyncState committed;
  Config cfg;
  std::vector<std::string> configProblems;
  bool syncing = false;
  std::string lastError;
  int lastErrorStatus = 0;
  std::optional<std::int64_t> retryAt;
  std::vector<std::string> searched;
  std::vector<std::string> denied;

  void put(WatchedFileInfo row) {
    // The key is copied out before the row is moved. A second put with the same path replaces the
    // first row, so a test that wants two rows must give them two paths.
    std::string path = row.Path;
    files[path] = std::move(row);
  }
  // Builds afresh on each call, so a test can change a member and ask again. Designated
  // initialisers must follow the order in which StatusParts declares its members. The fixed folder
  // and the interval of 5 turn up again in the expected JSON text.
  StatusSnapshot snapshot() const {
    return composeStatus(StatusParts{
        .files = files,
        .log = log.entries(),
        .committed = committed,
        .cfg = cfg,
        .syncing = syncing,
        .lastError = lastError,
        .lastErrorStatus = lastErrorStatus,
        .nextRetryAt = retryAt ? std::optional(unixTime(*retryAt)) : std::nullopt,
        .now = unixTime(kNow),
        .dataDir = "/nonexistent-data-dir",
        .logFile = "",
        .pollIntervalSec = 5,
        .configProblems = configProblems,
        .stateSaveError = "",
        .searched = searched,
        .denied = denied,
    });
  }
};

// Counts not given here keep their defaults; a test that needs players or the solo mark sets them
// on the row afterwards.
DetectedGuild guild(std::string name, std::string faction, std::int64_t matches,
                    std::int64_t bgs = 0) {
  DetectedGuild g;
  g.Name = std::move(name);
  g.Faction = std::move(faction);
  g.Matches = matches;
  g.UniqueBGs = bgs;
  return g;
}

// A row in good order: synced, with no error. The account is "Main" whatever the path says, which
// is why expected texts speak of account Main.
WatchedFileInfo row(std::string path, std::vector<DetectedGuild> guilds = {}) {
  WatchedFileInfo r;
  r.Path = path;
  // For "/a/Grimtally.lua" the last slash is at 2, so the name starts at 3. Without a slash rfind
  // gives npos, and npos + 1 wraps to 0, which makes the whole path the name.
  r.FileName = path.substr(path.rfind('/') + 1);
  r.Account = "Main";
  r.Status = FileStatus::Synced;
  r.Guilds = std::move(guilds);
  return r;
}

// The worst that is true: the four states of the first design keep their words and texts, and
// what needs the user is a state of its own with what is wrong and what to do.
TEST(Snapshot, StateIsTheWorstThatIsTrue) {
  WatchedFileInfo damaged = row("/a/Grimtally.lua");
  damaged.Status = FileStatus::Error;
  damaged.LastError = "This file looks damaged: unclosed table at line 2, column 1.";
  damaged.Damaged = true;
  // No LastError is set: NoPermission alone must be enough to choose the state.
  WatchedFileInfo locked = row("/b/Grimtally.lua");
  locked.Status = FileStatus::Error;
  locked.NoPermission = true;
  const std::string keyError = "sync <G> (A) batch 1/1 failed: HTTP 401: invalid api key";
  struct Case {
    const char* name;
    std::vector<WatchedFileInfo> files;
    bool syncing;
    std::string lastError;
    // The HTTP status is handed over apart from the message. The 503 case passes 0 here with the
    // code only in its text, and is expected to be an ordinary retry.
    int status;
    std::vector<std::string> denied;
    WatchState kind;
    std::string text;
    // "*" asks only that there is some detail, for cases whose wording is pinned by another case.
    std::string detail;  // "" for none
  };
  const std::string needsPath = "Point to your WoW _forever_ folder to enable Auto-Sync";
  const std::string retrying = "Temporary sync issue \u2014 retrying automatically";
  const std::string watching = "Watching WoW Forever \u00b7 Auto-Sync Active";
  // Together the cases fix a rank. With no file, a sync or an error counts for nothing. With
  // files, Syncing comes before KeyRefused, NoPermission before Retrying, and Retrying before
  // FileProblem; Watching is left when none applies. The texts are the words shown to the user, so
  // a change of wording must be made here too.
  const Case cases[] = {
      {"no file, even with an error",
       {},
       true,
       "boom",
       0,
       {},
       WatchState::NeedsPath,
       needsPath,
       ""},
      {"no file for want of permission",
       {},
       false,
       "",
       0,
       {"/g/WTF"},
       WatchState::NoPermission,
       "No permission to read your WoW folder",
       deniedFinding({"/g/WTF"})},
      {"a sync in progress outranks a refusal",
       {row("/a/Grimtally.lua")},
       true,
       keyError,
       401,
       {},
       WatchState::Syncing,
       "Syncing battlegrounds to grimtally.gg\u2026",
       ""},
      {"401",
       {row("/a/Grimtally.lua")},
       false,
       keyError,
       401,
       {},
       WatchState::KeyRefused,
       "The sync service refused the API key",
       "The service answered: " + keyError +
           ". Nothing is uploaded until it takes the key; it is tried again every 5 minutes, "
           "and at once when a new key is saved."},
      {"403",
       {row("/a/Grimtally.lua")},
       false,
       "HTTP 403: no",
       403,
       {},
       WatchState::KeyRefused,
       "The sync service refused the API key",
       "*"},
      {"a file this user may not read",
       {locked},
       false,
       "open /b/Grimtally.lua: denied",
       0,
       {},
       WatchState::NoPermission,
       "No permission to read a SavedVariables file",
       deniedFinding({"/b/Grimtally.lua"})},
      {"a folder this user may not read",
       {row("/a/Grimtally.lua")},
       false,
       "",
       0,
       {"/g/B"},
       WatchState::NoPermission,
       "No permission to read some of your WoW folders",
       deniedFinding({"/g/B"})},
      {"a refusal that is not of the key",
       {row("/a/Grimtally.lua")},
       false,
       "HTTP 400: bad",
       400,
       {},
       WatchState::Retrying,
       retrying,
       ""},
      {"a failed cycle outranks a damaged file",
       {damaged},
       false,
       "HTTP 503",
       0,
       {},
       WatchState::Retrying,
       retrying,
       ""},
      {"a damaged file is not all well",
       {damaged},
       false,
       "",
       0,
       {},
       WatchState::FileProblem,
       "A SavedVariables file cannot be synced",
       "Grimtally.lua of account Main: " + damaged.LastError},
      {"and more of them",
       {damaged, locked},
       false,
       "",
       0,
       {},
       WatchState::NoPermission,
       "No permission to read a SavedVariables file",
       "*"},
      {"all well", {row("/a/Grimtally.lua")}, false, "", 0, {}, WatchState::Watching, watching, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    for (const auto& f : c.files) p.put(f);
    p.syncing = c.syncing;
    p.lastError = c.lastError;
    p.lastErrorStatus = c.status;
    p.denied = c.denied;
    StatusSnapshot s = p.snapshot();
    EXPECT_EQ(s.StateKind, c.kind);
    EXPECT_EQ(s.State, watchStateWord(c.kind));
    EXPECT_EQ(s.StatusText, c.text);
    if (c.detail == "*") {
      EXPECT_FALSE(s.StateDetail.empty());
    } else {
      EXPECT_EQ(s.StateDetail, c.detail);
    }
    EXPECT_EQ(s.LastError, c.lastError);
    // bannerOf is also called directly with the same facts, so that it and the snapshot cannot
    // come to disagree on state or text. It takes the files and refused folders by pointer; both
    // outlive the call.
    const Banner b =
        bannerOf({c.files.empty(), c.syncing, c.lastError, c.status, &p.files, &c.denied});
    EXPECT_EQ(b.State, s.State);
    EXPECT_EQ(b.StatusText, c.text);
  }
  // The words the page and the icon know the states by.
  const std::pair<WatchState, std::string_view> words[] = {
      {WatchState::NeedsPath, "needs_path"},   {WatchState::Syncing, "syncing"},
      {WatchState::KeyRefused, "key_refused"}, {WatchState::NoPermission, "no_permission"},
      {WatchState::Retrying, "retrying"},      {WatchState::FileProblem, "file_problem"},
      {WatchState::Watching, "watching"},
  };
  for (const auto& [state, word] : words) EXPECT_EQ(watchStateWord(state), word);
  // Two files this user may not read: the first is named, the other counted.
  Parts two;
  two.put(locked);
  // A copy under another path, since put would otherwise replace the first row. In path order /b
  // comes before /c, so /b is the one named and /c the one counted.
  WatchedFileInfo locked2 = locked;
  locked2.Path = "/c/Grimtally.lua";
  two.put(locked2);
  EXPECT_TRUE(two.snapshot().StateDetail.ends_with(" (and 1 more file)"))
      << two.snapshot().StateDetail;
}

TEST(Snapshot, GuildsMergeAcrossFilesByFactionAndNameIgnoringCase) {
  Parts p;
  // Iron Wolves of faction A has 5, 9 and 9 matches in the three files. The 9 of /b beats the 5
  // and brings its own spelling, "iron wolves"; the 9 of /c is a tie and changes nothing. The
  // counts are not added up to 23, as files may hold the same matches. Faction H's guild of that
  // name stays a row of its own.
  p.put(row("/a/Grimtally.lua", {guild("Iron Wolves", "A", 5), guild("Ash", "H", 1)}));
  p.put(row("/b/Grimtally.lua", {guild("iron wolves", "A", 9), guild("Iron Wolves", "H", 2)}));
  p.put(row("/c/Grimtally.lua", {guild("IRON WOLVES", "A", 9)}));
  StatusSnapshot s = p.snapshot();
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& g : s.Guilds) got.emplace_back(g.Faction + ":" + g.Name, g.Matches);
  // A tie keeps the row met first; the order is by matches, largest first.
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"A:iron wolves", 9}, {"H:Iron Wolves", 2}, {"H:Ash", 1}};
  EXPECT_EQ(got, want);
}

TEST(Snapshot, TotalsFallBackToFileSumsOnlyForOldStates) {
  struct Case {
    std::int64_t stateBGs, stateMatches, lastSyncAt;
    std::int64_t wantBGs, wantMatches;
  };
  // Each total falls back by itself: a stored 4 battlegrounds stays while the missing matches
  // become 5 + 9 = 14. With no sync yet (lastSyncAt 0) both stay 0, although the files hold 10 and
  // 14, because nothing has been sent.
  const Case cases[] = {
      {0, 0, 100, 7 + 3, 5 + 9},  // the same guild in two files counts twice
      {4, 0, 100, 4, 5 + 9},
      {0, 0, 0, 0, 0},
      {2, 11, 100, 2, 11},
  };
  for (const auto& c : cases) {
    Parts p;
    p.committed.TotalSyncedBGs = c.stateBGs;
    p.committed.TotalSyncedMatches = c.stateMatches;
    p.committed.LastSyncAt = c.lastSyncAt;
    // The guild helper takes matches before battlegrounds, so this file has 5 matches and 7
    // battlegrounds, the next 9 and 3.
    p.put(row("/a/Grimtally.lua", {guild("G", "A", 5, 7)}));
    p.put(row("/b/Grimtally.lua", {guild("G", "A", 9, 3)}));
    StatusSnapshot s = p.snapshot();
    EXPECT_EQ(s.TotalSyncedBGs, c.wantBGs);
    EXPECT_EQ(s.TotalSyncedMatches, c.wantMatches);
    EXPECT_EQ(s.LastSyncAt, c.lastSyncAt);
  }
}

TEST(Snapshot, FilesOrderedGrimtallyFirstThenByPath) {
  Parts p;
  // By path alone /a/custom.lua would come second. The name is matched without regard to case, so
  // /c/grimtally.lua belongs to the first group; inside a group paths compare byte by byte, which
  // puts "/A" before "/b".
  for (const char* path : {"/b/Emberhollow.lua", "/b/Grimtally.lua", "/a/custom.lua",
                           "/c/grimtally.lua", "/A/Grimtally.lua"}) {
    p.put(row(path));
  }
  std::vector<std::string> got;
  // The loop binds to a member of the temporary snapshot, which keeps the whole snapshot alive
  // until the loop ends. That would not hold if Files were returned by a function.
  for (const auto& f : p.snapshot().Files) got.push_back(f.Path);
  EXPECT_EQ(got,
            (std::vector<std::string>{"/A/Grimtally.lua", "/b/Grimtally.lua", "/c/grimtally.lua",
                                      "/a/custom.lua", "/b/Emberhollow.lua"}));
}

TEST(Snapshot, LegacySummaryIsRewrittenInTheSnapshotOnly) {
  struct Case {
    const char* stored;
    std::vector<DetectedGuild> guilds;
    const char* want;
  };
  // A stored summary that names a .lua file, in either case of letters, is replaced by one naming
  // the guilds. "Unconfigured Guild" and an empty name are not worth naming, so the first case
  // names none; the second puts Iron Wolves (4 matches) before Ash (1), though the file lists Ash
  // first. The third already names a guild and is kept, even though that guild is not in the file.
  const Case cases[] = {
      {"Synced EMBERHOLLOW.LUA: +1 matches",
       {guild("Unconfigured Guild", "A", 3), guild("", "H", 2)},
       "Up to date \u2014 watching for new battlegrounds."},
      {"Up to date for Emberhollow.lua (0 new records).",
       {guild("Ash", "H", 1), guild("Iron Wolves", "A", 4)},
       "Up to date for <Iron Wolves>, <Ash> \u2014 watching for new battlegrounds."},
      {"Synced <Ash>: +1 matches", {guild("Iron Wolves", "A", 4)}, "Synced <Ash>: +1 matches"},
  };
  for (const auto& c : cases) {
    Parts p;
    p.committed.LastSyncSummary = c.stored;
    p.put(row("/a/Grimtally.lua", c.guilds));
    EXPECT_EQ(p.snapshot().LastSyncSummary, c.want);
    // Composing must not touch the stored state: the old text stays there until a sync writes a
    // new one.
    EXPECT_EQ(p.committed.LastSyncSummary, c.stored);
  }
}

TEST(Snapshot, LogKeepsTheNewestHundredNewestFirst) {
  Parts p;
  for (int i = 1; i <= 101; ++i) p.log.add(kNow, "info", "line " + std::to_string(i));
  StatusSnapshot s = p.snapshot();
  ASSERT_EQ(s.Log.size(), 100u);
  EXPECT_EQ(s.Log.front().Message, "line 101");
  EXPECT_EQ(s.Log.back().Message, "line 2");
  EXPECT_EQ(s.Log.front().Timestamp, kNow);
}

TEST(Snapshot, NextRetryAtOnlyWhileInTheFuture) {
  Parts p;
  p.put(row("/a/Grimtally.lua"));
  p.lastError = "boom";
  p.retryAt = kNow + 20;
  EXPECT_EQ(p.snapshot().NextRetryAt, kNow + 20);
  EXPECT_NE(encodeStatusJSON(p.snapshot()).find("\"nextRetryAt\":1700000020"), std::string::npos);
  // A retry due exactly now already counts as past. The snapshot then holds 0, and the encoder
  // leaves the key out instead of writing a 0 the page might take for a time.
  for (std::int64_t past : {kNow, kNow - 1}) {
    p.retryAt = past;
    EXPECT_EQ(p.snapshot().NextRetryAt, 0);
    EXPECT_EQ(encodeStatusJSON(p.snapshot()).find("nextRetryAt"), std::string::npos);
  }
}

TEST(Snapshot, AutoStartIsAskedForEverySnapshot) {
  // No hook is set at first, and the answer must then be false rather than a failed call.
  auto w = NewWatcher("/nonexistent-data-dir", {}, nullptr, {});
  EXPECT_FALSE(w->GetStatus().AutoStartEnabled);
  bool on = true;
  // The hook reads on by reference, so flipping the variable changes the next answer only if
  // GetStatus asks again each time. A value kept from the first call would fail the last check of
  // AutoStartEnabled.
  w->hooks.isAutoStartEnabled = [&] { return on; };
  EXPECT_TRUE(w->GetStatus().AutoStartEnabled);
  on = false;
  EXPECT_FALSE(w->GetStatus().AutoStartEnabled);
  EXPECT_TRUE(w->GetStatus().AutoStartSupported);
}

// Where the last search looked is listed only while it found nothing there; the folders it was
// refused stay listed while it is refused them.
TEST(Snapshot, SearchedFoldersOnlyWhileTheSearchFindsNothing) {
  Parts p;
  p.searched = {"~/.wine/drive_c/x", "/mnt/lib/steamapps/compatdata/*/pfx/drive_c/y"};
  p.denied = {"/g/WTF"};
  EXPECT_EQ(p.snapshot().SearchedFolders, p.searched);
  EXPECT_EQ(p.snapshot().DeniedFolders, p.denied);
  // One row is enough to hide the searched folders. The refused ones stay, since files found
  // elsewhere do not make those readable.
  p.put(row("/a/Grimtally.lua"));
  EXPECT_TRUE(p.snapshot().SearchedFolders.empty());
  EXPECT_EQ(p.snapshot().DeniedFolders, p.denied);
}

TEST(StatusJSON, MembersInOrderWithNullAndOmittedKeys) {
  Parts p;
  p.cfg.APIURL = "http://127.0.0.1:9/x?a=<b>&c";
  WatchedFileInfo withGuild = row("/a/Grimtally.lua", {guild("Iron <W>", "A", 2, 1)});
  withGuild.Guilds->at(0).IsSolo = true;
  withGuild.Guilds->at(0).Players = 3;
  withGuild.DBName = "GrimtallyDB";
  withGuild.SizeBytes = 120;
  withGuild.ModTime = 5;
  withGuild.LastSyncAt = 6;
  WatchedFileInfo noGuild = row("/b/Emberhollow.lua");
  noGuild.Status = FileStatus::WaitingSave;
  noGuild.LastError = "WoW is saving <it> now";
  p.put(withGuild);
  p.put(noGuild);
  p.log.add(kNow, "ok", "done & dusted");

  // The system's word and the separator are chosen by the same macros. The Windows path is a raw
  // string with its backslashes already doubled, as JSON writes them.
  const std::string os =
#if defined(_WIN32)
      "windows";
#elif defined(__APPLE__)
      "darwin";
#else
      "linux";
#endif
  // The program joins the folder and the file name with the platform's separator.
  const std::string configFile =
#if defined(_WIN32)
      R"(\\nonexistent-data-dir\\config.json)";
#else
      "/nonexistent-data-dir/config.json";
#endif
  const std::string want =
      R"({"version":"1.0.0","os":")" + os +
      R"(","state":"watching","statusText":")"
      "Watching WoW Forever \u00b7 Auto-Sync Active"
      R"(",)"
      R"("apiUrl":"http://127.0.0.1:9/x?a=\u003cb\u003e\u0026c","customWowPath":"","autoStartEnabled":false,)"
      R"("autoStartSupported":true,"files":[)"
      R"({"path":"/a/Grimtally.lua","fileName":"Grimtally.lua","account":"Main","dbName":"GrimtallyDB",)"
      R"("sizeBytes":120,"modTime":5,"lastSyncAt":6,"status":"synced","guilds":[{"name":"Iron \u003cW\u003e",)"
      R"("faction":"A","matches":2,"uniqueBgs":1,"players":3,"profiles":0,"isSolo":true}]},)"
      R"({"path":"/b/Emberhollow.lua","fileName":"Emberhollow.lua","account":"Main","dbName":"","sizeBytes":0,)"
      R"("modTime":0,"lastSyncAt":0,"status":"waiting_save","lastError":"WoW is saving \u003cit\u003e now",)"
      R"("guilds":null}],"guilds":[{"name":"Iron \u003cW\u003e","faction":"A","matches":2,"uniqueBgs":1,)"
      R"("players":3,"profiles":0,"isSolo":true}],"lastSyncAt":0,"lastSyncSummary":"","totalSyncedBgs":0,)"
      R"("totalSyncedMatches":0,"log":[{"ts":1700000000,"level":"ok","message":"done \u0026 dusted"}],)"
      R"("dataDir":"/nonexistent-data-dir","configFile":")" +
      configFile + R"(","logFile":"","pollIntervalSec":5})";
  EXPECT_EQ(encodeStatusJSON(p.snapshot()), want);
}

// What the page needs to say what is wrong follows the first design's members, each key only
// when it has something to say (the paths and the interval always).
TEST(StatusJSON, MembersForTheUsersHelpComeLast) {
  StatusSnapshot s;
  WatchedFileInfo f = row("/a/Grimtally.lua");
  f.Status = FileStatus::Syncing;
  f.Batch = 3;
  f.Batches = 12;
  WatchedFileInfo damaged = row("/c/Grimtally.lua");
  damaged.Status = FileStatus::Error;
  damaged.Fault = "unclosed table at line 2, column 1";
  damaged.Damaged = true;
  // The middle row has neither a batch nor a fault, to show that those keys are left out of a row
  // with nothing to say.
  s.Files = {f, row("/b/Grimtally.lua"), damaged};
  s.ConfigWarnings = {"/d/config.json: \"apiKey\" should be a text", "second <line>"};
  s.KeyRefused = true;
  s.APIKeySet = true;
  s.APIKeyEnd = "9c2e";
  s.DataDir = "/d";
  s.ConfigFile = "/d/config.json";
  s.LogFile = "/d/grimtally-autosync.log";
  s.PollIntervalSec = 7;
  s.SearchedFolders = {"~/.wine/x", "~/Games/*/y"};
  // ordered_json keeps the members as written; plain json sorts them by name, and the order
  // checked below would be lost.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(encodeStatusJSON(s));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Only the last ten keys are compared, so members added further up do not disturb this test, but
  // one added after "log" does.
  const std::vector<std::string> tail(keys.end() - 10, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"log", "configWarnings", "keyRefused", "apiKeySet",
                                            "apiKeyEnd", "dataDir", "configFile", "logFile",
                                            "pollIntervalSec", "searchedFolders"}));
  EXPECT_EQ(j["apiKeyEnd"], "9c2e");
  EXPECT_EQ(j["configWarnings"], nlohmann::json(s.ConfigWarnings));
  EXPECT_EQ(j["searchedFolders"], nlohmann::json(s.SearchedFolders));
  EXPECT_EQ(j["files"][0]["batch"], 3);
  EXPECT_EQ(j["files"][0]["batches"], 12);
  EXPECT_FALSE(j["files"][1].contains("batch"));
  for (const char* key : {"fault", "damaged"}) EXPECT_FALSE(j["files"][1].contains(key)) << key;
  std::vector<std::string> rowKeys;
  for (const auto& [k, v] : j["files"][2].items()) rowKeys.push_back(k);
  EXPECT_EQ(std::vector<std::string>(rowKeys.end() - 3, rowKeys.end()),
            (std::vector<std::string>{"guilds", "fault", "damaged"}));
  EXPECT_EQ(j["files"][2]["fault"], "unclosed table at line 2, column 1");

  // A snapshot with nothing filled in: the help keys must be missing, while the paths and the
  // interval are there even when empty or 0.
  StatusSnapshot quiet;
  j = nlohmann::ordered_json::parse(encodeStatusJSON(quiet));
  for (const char* key :
       {"configWarnings", "keyRefused", "apiKeySet", "apiKeyEnd", "searchedFolders"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  for (const char* key : {"dataDir", "configFile", "logFile", "pollIntervalSec"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
}

// The page and its scripts know files by these words.
TEST(StatusJSON, FileStatusWords) {
  const std::pair<FileStatus, std::string_view> cases[] = {
      {FileStatus::Pending, "pending"}, {FileStatus::WaitingSave, "waiting_save"},
      {FileStatus::Syncing, "syncing"}, {FileStatus::Synced, "synced"},
      {FileStatus::Error, "error"},
  };
  for (const auto& [status, word] : cases) {
    StatusSnapshot s;
    s.Files.push_back(row("/a/Grimtally.lua"));
    s.Files.back().Status = status;
    nlohmann::json j = nlohmann::json::parse(encodeStatusJSON(s));
    EXPECT_EQ(j["files"][0]["status"], word);
  }
}

// A file naming thousands of guilds: each list shows the first rows and counts the rest, so
// the document stays small whatever the file holds.
TEST(StatusJSON, GuildRowsAreBoundedAndTheRestCounted) {
  // The limit itself must leave nothing out, one more must give guildsOmitted 1, and 20000 shows
  // that the size no longer grows with the input.
  for (const std::size_t n : {kMaxGuildRows, kMaxGuildRows + 1, std::size_t{20000}}) {
    StatusSnapshot s;
    s.Files.push_back(row("/a/Grimtally.lua"));
    // The row's guild list is optional, so emplace makes sure there is an empty one before
    // push_back reaches through it.
    s.Files.back().Guilds.emplace();
    for (std::size_t i = 0; i < n; ++i) {
      DetectedGuild g;
      g.Name = "Guild " + std::to_string(i);
      s.Files.back().Guilds->push_back(g);
      s.Guilds.push_back(g);
    }
    const std::string text = encodeStatusJSON(s);
    nlohmann::json j = nlohmann::json::parse(text);
    // The document and the file row each carry their own guild list under the same key, so the
    // same checks run on both.
    for (const nlohmann::json* list : {&j, &j["files"][0]}) {
      EXPECT_EQ((*list)["guilds"].size(), kMaxGuildRows) << n;
      EXPECT_EQ((*list)["guilds"][0]["name"], "Guild 0");
      if (n > kMaxGuildRows) {
        EXPECT_EQ((*list)["guildsOmitted"], n - kMaxGuildRows) << n;
      } else {
        EXPECT_FALSE(list->contains("guildsOmitted")) << n;
      }
    }
    // Holds for both lists together, at each of the three counts.
    EXPECT_LT(text.size(), 64u * 1024) << n;
  }
}

TEST(StatusJSON, EmptyListsAreArrays) {
  // A Parts with nothing put in. Its lists must come out as [] so a reader can loop over them
  // without a check for null. An empty lastError is left out, whereas customWowPath and
  // lastSyncSummary are written even when empty.
  nlohmann::json j = nlohmann::json::parse(encodeStatusJSON(Parts().snapshot()));
  EXPECT_TRUE(j["files"].is_array() && j["files"].empty());
  EXPECT_TRUE(j["guilds"].is_array() && j["guilds"].empty());
  EXPECT_TRUE(j["log"].is_array() && j["log"].empty());
  EXPECT_FALSE(j.contains("lastError"));
  EXPECT_TRUE(j.contains("customWowPath"));
  EXPECT_TRUE(j.contains("lastSyncSummary"));
}

TEST(FriendlySourceLabel, NamedGuildsThenAccountThenDefault) {
  const std::string named = "/g/WTF/Account/X/SavedVariables/Grimtally.lua";
  const std::string unconfigured = "/g/WTF/Account/Y/SavedVariables/Grimtally.lua";
  const std::string loose = "/backups/Grimtally.lua";
  // Each named guild is listed in the file's order, and Ash twice because it appears under two
  // factions; the placeholder between them is skipped.
  EXPECT_EQ(
      sourceLabelOf(named, std::vector{guild("Ash", "H", 1), guild("Unconfigured Guild", "A", 1),
                                       guild("Ash", "A", 1)}),
      "<Ash>, <Ash>");
  EXPECT_EQ(sourceLabelOf(unconfigured, std::vector{guild("Unconfigured Guild", "A", 3)}),
            "Account Y");
  // This path has no Account folder and the guild no name, so only the fixed label is left.
  EXPECT_EQ(sourceLabelOf(loose, std::vector{guild("", "A", 3)}), "Grimtally SavedVariables");
  // With no guild list at all the account is used, just as when no guild has a real name.
  EXPECT_EQ(sourceLabelOf("/g/WTF/Account/Z/SavedVariables/Grimtally.lua", std::nullopt),
            "Account Z");
}

}  // namespace
}  // namespace grimtally
