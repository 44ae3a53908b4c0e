/*
 * Builds small game folders on disk and checks which saved-variables files the search functions
 * return for them, and in what order. A test writes files through TempTree, keeps the path strings
 * it gets back and compares them exactly with the result, so cleaning and sorting are tested
 * together with finding. Where a search starts at the home folder, HomeDir first points the
 * environment at the tree; that variable belongs to the whole process, so such tests must not run
 * at the same time in one process. Text helpers such as extractAccountName are called on plain
 * strings, with no files behind them.
 */
#include "watcher/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using Paths = std::vector<std::string>;
using testing::TempTree;

// The Lua comment at the top counts: the text is 74 bytes with it and 51 without, and
// OneFilePerFolder expects a Grimtally.lua of 64 bytes or fewer to lose to its neighbour. Keep it
// above 64 bytes when editing.
const std::string kValid =
    "-- written by the game\nGrimtallyDB = {\n  [\"homeGuild\"] = \"Iron Wolves\",\n}\n";
// 76 bytes, so when this text is turned down as a Grimtally.lua the cause is the table name and
// not the size.
const std::string kLegacyOnly =
    "-- written by the game\nEmberhollowDB = {\n  [\"homeGuild\"] = \"Iron Wolves\",\n}\n";

// Points the home folder ($HOME, on Windows %USERPROFILE%) at a folder for one test and
// restores it afterwards.
class HomeDir {
 public:
#ifdef _WIN32
  static constexpr const char* kVar = "USERPROFILE";
#else
  static constexpr const char* kVar = "HOME";
#endif
  explicit HomeDir(const std::string& home) {
    // getenv returns a pointer into the environment, which the next write may invalidate, so the
    // text is copied before the variable is changed.
    if (const char* old = std::getenv(kVar)) old_ = old;
    testing::setEnvVar(kVar, home);
  }
  ~HomeDir() { testing::setEnvVar(kVar, old_); }

 private:
  std::string old_;
};

TEST(Discovery, CustomFolderAtEveryLevel) {
  TempTree t;
  const std::string forever = t.mkdir("WoW/_forever_");
  const std::string a = t.write("WoW/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua", kValid);
  const std::string b = t.write("WoW/_forever_/WTF/Account/B/SavedVariables/Grimtally.lua", kValid);
  // One level too deep is not searched.
  t.write("WoW/_forever_/WTF/Account/B/Realm/Char/SavedVariables/Grimtally.lua", kValid);

  struct Case {
    std::string custom;
    Paths want;
  };
  // The first six cases go down the tree one folder at a time; from Account/B on, only B's file is
  // left. The next two need the surrounding blanks trimmed and "//WTF/../" resolved back to the
  // _forever_ folder, with results spelled as if the clean path had been given.
  const Case cases[] = {
      {t.path("WoW"), {a, b}},
      {forever, {a, b}},
      {t.path("WoW/_forever_/WTF"), {a, b}},
      {t.path("WoW/_forever_/WTF/Account"), {a, b}},
      {t.path("WoW/_forever_/WTF/Account/B"), {b}},
      {t.path("WoW/_forever_/WTF/Account/B/SavedVariables"), {b}},
      {"  " + forever + "\t", {a, b}},
      {forever + "//WTF/../", {a, b}},
      {t.path("missing"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DiscoverSavedVariables(c.custom), c.want) << c.custom;
}

TEST(Discovery, CustomFile) {
  TempTree t;
  // A file given directly may have any base name, and its extension is matched ignoring case. The
  // content is the same valid table in both files, so notes.txt is turned down for its extension
  // alone.
  const std::string backup = t.write("Backup.LUA", kValid);
  const std::string notes = t.write("notes.txt", kValid);
  EXPECT_EQ(DiscoverSavedVariables(backup), Paths{backup});
  EXPECT_EQ(DiscoverSavedVariables(notes), Paths{});
  EXPECT_EQ(discoverFromCustomPath(t.path("gone.lua")), Paths{});
}

TEST(Discovery, MissingCustomPathDoesNotFallBackToDefaults) {
  TempTree t;
  // Windows' default roots are the machine's own C:\Program Files folders, which a test does
  // not write to; there only the missing custom path is checked.
#ifndef _WIN32
  t.write(
      ".wine/drive_c/Program Files (x86)/World of "
      "Warcraft/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua",
      kValid);
  HomeDir home(t.root());
  // Proves that the default search does find a file here. Without it, the empty result for the
  // missing custom path could just mean there was nothing to fall back to.
  EXPECT_FALSE(DiscoverSavedVariables("").empty());
#endif
  EXPECT_TRUE(DiscoverSavedVariables(t.path("nowhere")).empty());
}

TEST(Discovery, CustomPathFindingSaysWhyNothingIsWatched) {
  TempTree t;
  const std::string game = t.mkdir("game/_forever_");
  // Only 17 bytes, yet it counts as found: a small file yields to an Emberhollow.lua beside it but
  // is still accepted when it is the only one.
  t.write("game/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua", "GrimtallyDB = {}\n");
  const std::string empty = t.mkdir("empty");
  const std::string missing = t.path("missing");
  EXPECT_EQ(customPathFinding(""), "");
  EXPECT_EQ(customPathFinding("  "), "");
  EXPECT_EQ(customPathFinding(game), "");
  // The message shows the path without the blanks typed around it.
  EXPECT_EQ(customPathFinding(" " + missing + " "),
            "Nothing was found at " + missing +
                ": it does not exist. The path is saved anyway; check its spelling, or pick the "
                "folder with \u201cBrowse for WoW Folder\u2026\u201d.");
  EXPECT_EQ(customPathFinding(empty),
            "No Grimtally.lua or Emberhollow.lua was found below " + empty +
                ". The path is saved anyway; pick the World of Warcraft, _forever_, WTF, Account "
                "or SavedVariables folder, a Wine prefix, or the .lua file itself.");
  // The path is 5001 characters long and the whole message must stay below 500 bytes, so the path
  // has to be shortened before it is put in the text.
  const std::string longMissing = "/" + std::string(5000, 'w');
  EXPECT_LT(customPathFinding(longMissing).size(), 500u);
}

// Only "~" alone or followed by a forward slash is replaced. A backslash after it, another user's
// name, or a "~" further along leaves the text as it was.
TEST(Discovery, ExpandHomeDir) {
  HomeDir home("/home/player");
  EXPECT_EQ(expandHomeDir("~"), "/home/player");
  EXPECT_EQ(expandHomeDir("~/Games/WoW"), TempTree::native("/home/player/Games/WoW"));
  EXPECT_EQ(expandHomeDir("~\\Games"), "~\\Games");
  EXPECT_EQ(expandHomeDir("~other/x"), "~other/x");
  EXPECT_EQ(expandHomeDir("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(expandHomeDir(""), "");
}

TEST(Discovery, CustomPathBelowHome) {
  TempTree t;
  const std::string f =
      t.write("Games/_forever_/WTF/Account/Main/SavedVariables/Grimtally.lua", kValid);
  HomeDir home(t.root());
  // The blank before "~" makes the order matter: trimming has to come before the home expansion,
  // which looks for "~" as the first character.
  EXPECT_EQ(DiscoverSavedVariables(" ~/Games/_forever_ "), Paths{f});
}

TEST(Discovery, OneFilePerFolder) {
  struct Case {
    const char* name;
    std::string grimtally;  // content of Grimtally.lua in the same folder as Emberhollow.lua
    bool wantGrimtally;
  };
  // 11 bytes of comment, 70000 spaces and a line break put the assignment at offset 70012, past
  // the 65536 bytes that a check of the first 64 KiB would read.
  const std::string farDown =
      std::string("-- padding\n") + std::string(70000, ' ') + "\nGrimtallyDB = {\n}\n";
  const Case cases[] = {
      {"assigns GrimtallyDB", kValid, true},
      {"assignment after the first 64 KiB", farDown, true},
      {"assigns only EmberhollowDB", kLegacyOnly, false},
      {"64 bytes or fewer", "GrimtallyDB = {}\n", false},
      {"no table at all", std::string(200, '-') + "\n", false},
  };
  // Both files are written for each case, so exactly one path must come back. A new tree per case
  // keeps the files of the previous one out of the search.
  for (const auto& c : cases) {
    TempTree t;
    const std::string g = t.write("SV/Grimtally.lua", c.grimtally);
    const std::string e = t.write("SV/Emberhollow.lua", kLegacyOnly);
    EXPECT_EQ(DiscoverSavedVariables(t.path("SV")), Paths{c.wantGrimtally ? g : e}) << c.name;
  }
}

TEST(Discovery, DedupeDropsEmptyFoldersAndRepeats) {
  TempTree t;
  const std::string f = t.write("A/SavedVariables/Grimtally.lua", kValid);
  const std::string empty = t.write("B/SavedVariables/Grimtally.lua", "");
  // A folder that bears the file's name; it must be dropped although the path exists.
  const std::string folder = t.mkdir("C/SavedVariables/Grimtally.lua");
  const std::string other = t.write("D/x.lua", kValid);
  // Of seven inputs two remain: the empty file, the folder and the missing path are dropped, and
  // the spelling with "/./" and "//" cleans to f, which is also listed twice. D/x.lua stays, since
  // this step does not filter by file name.
  EXPECT_EQ(dedupeAndSortFiles({f, empty, folder, t.path("A/./SavedVariables//Grimtally.lua"),
                                other, f, t.path("missing/Grimtally.lua")}),
            (Paths{f, other}));
  // The first spelling is kept, in its cleaned form.
  EXPECT_EQ(dedupeAndSortFiles({t.path("A/SavedVariables/../SavedVariables/Grimtally.lua")}),
            Paths{f});
}

TEST(Discovery, OrderPutsGrimtallyFilesFirst) {
  TempTree t;
  // "a2", not "a": on Windows "a" and "A" are one folder, and that folder's Grimtally file
  // would stand for both.
  const std::string zLegacy = t.write("a2/Emberhollow.lua", kLegacyOnly);
  const std::string bCurrent = t.write("b/Grimtally.lua", kValid);
  const std::string aCurrent = t.write("A/Grimtally.lua", kValid);
  const std::string custom = t.write("0/custom.lua", kValid);
  // Rank comes before path: "0/custom.lua" would be first by path alone but stands behind both
  // Grimtally files, and Emberhollow.lua comes after files of any other name.
  EXPECT_EQ(dedupeAndSortFiles({zLegacy, custom, bCurrent, aCurrent}),
            (Paths{aCurrent, bCurrent, custom, zLegacy}));
}

TEST(Discovery, PathCompareKeyFollowsThePlatform) {
#if defined(_WIN32) || defined(__APPLE__)
  EXPECT_EQ(pathCompareKey("C:\\WoW\\Grimtally.LUA"), "c:\\wow\\grimtally.lua");
#else
  // Linux file names keep their case: two spellings are two files.
  EXPECT_EQ(pathCompareKey("/WoW/Grimtally.LUA"), "/WoW/Grimtally.LUA");
  TempTree t;
  const std::string upper = t.write("SV/Grimtally.lua", kValid);
  const std::string lower = t.write("SV/grimtally.lua", kValid);
  // Both names survive as separate files, and the capital G sorts before the small g.
  EXPECT_EQ(dedupeAndSortFiles({upper, lower}), (Paths{upper, lower}));
#endif
}

TEST(Discovery, ExtractAccountName) {
  // The account is the folder directly above SavedVariables, whose name is matched ignoring case;
  // WTF and Account need not be there. With no such folder, or nothing above it, the answer is
  // "Default".
  const std::pair<const char*, const char*> cases[] = {
      {"/g/_forever_/WTF/Account/Main/SavedVariables/Grimtally.lua", "Main"},
      {"/g/Account/Alt/savedvariables/Grimtally.lua", "Alt"},
      {"/anything/Bob/SAVEDVARIABLES/Emberhollow.lua", "Bob"},
      {"/backups/Grimtally.lua", "Default"},
      {"SavedVariables/Grimtally.lua", "Default"},
      {"/SavedVariables/Grimtally.lua", "Default"},
      {"Grimtally.lua", "Default"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(extractAccountName(path), want) << path;
}

TEST(Discovery, WindowsDefaultRoots) {
  const Paths roots = windowsDefaultRoots();
  // An assertion that ends the test, because the lines below index up to roots[21]. Index 5 is
  // still on drive C and 6 is the first on D.
  ASSERT_EQ(roots.size(), 22u);
  EXPECT_EQ(roots[0], "C:\\Program Files (x86)\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[1], "C:\\Program Files\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[2], "C:\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[5], "C:\\Blizzard\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[6], "D:\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[21], "G:\\Blizzard\\World of Warcraft\\_forever_");
}

#if defined(__linux__)
// Every Wine prefix root, in its searched order, each inside folder beneath it.
TEST(Discovery, LinuxDefaultRootsInOrder) {
  const std::string x86 = "/drive_c/Program Files (x86)/World of Warcraft/_forever_";
  const std::string plain = "/drive_c/Program Files/World of Warcraft/_forever_";
  // Nine prefixes with two program folders each give 18 patterns, the x86 folder first within a
  // prefix.
  Paths want;
  for (const char* prefix :
       {"~/.wine", "~/Games/*", "~/Games/Heroic/Prefixes/*", "~/Games/Heroic/Prefixes/default/*",
        "~/.var/app/com.usebottles.bottles/data/bottles/bottles/*",
        "~/.local/share/bottles/bottles/*", "~/PlayOnLinux's virtual drives/*",
        "~/.local/share/Steam/steamapps/compatdata/*/pfx",
        "~/.steam/steam/steamapps/compatdata/*/pfx"}) {
    want.push_back(prefix + x86);
    want.push_back(prefix + plain);
  }
  EXPECT_EQ(defaultRootPatterns(), want);
}

// One game below each root is found by the default search, and only that one.
TEST(Discovery, EachLinuxRootIsSearched) {
  for (const std::string& pattern : defaultRootPatterns()) {
    SCOPED_TRACE(pattern);
    TempTree t;
    std::string root = pattern.substr(2);  // below "~/"
    // The wildcard is filled with a name that contains spaces. A pattern without one, such as the
    // .wine root, is used as it is.
    if (auto star = root.find('*'); star != std::string::npos) root.replace(star, 1, "My Game 1");
    const std::string file =
        t.write(root + "/WTF/Account/ACC/SavedVariables/Grimtally.lua", kValid);
    HomeDir home(t.root());
    EXPECT_EQ(DiscoverSavedVariables(""), (Paths{file}));
  }
}

TEST(Discovery, LinuxDefaultRootsWithPrefixFolders) {
  TempTree t;
  const std::string forever = "drive_c/Program Files (x86)/World of Warcraft/_forever_/WTF/Account";
  const std::string wine = t.write(".wine/" + forever + "/W/SavedVariables/Grimtally.lua", kValid);
  // The brackets would be a character class in a glob pattern, so a folder name found through the
  // wildcard must be taken literally afterwards.
  const std::string pol =
      t.write("PlayOnLinux's virtual drives/wow [x]/" + forever + "/P/SavedVariables/Grimtally.lua",
              kValid);
  const std::string proton = t.write(".local/share/Steam/steamapps/compatdata/123/pfx/" + forever +
                                         "/S/SavedVariables/Emberhollow.lua",
                                     kLegacyOnly);
  const std::string lutris = t.write(
      "Games/battlenet/drive_c/Program Files/World of "
      "Warcraft/_forever_/WTF/Account/L/SavedVariables/Grimtally.lua",
      kValid);
  const std::string bottle = t.write(".var/app/com.usebottles.bottles/data/bottles/bottles/WoW/" +
                                         forever + "/B/SavedVariables/Grimtally.lua",
                                     kValid);
  // ~/.steam/steam is usually a link to the same library: its files are listed once.
  t.mkdir(".steam");
  std::filesystem::create_directory_symlink(t.path(".local/share/Steam"), t.path(".steam/steam"));
  // The second wildcard is the account folder only, not deeper.
  t.write(".wine/" + forever + "/W/extra/SavedVariables/Grimtally.lua", kValid);

  HomeDir home(t.root());
  // Sorted by path within a rank: ".var", ".wine", "Games", "PlayOnLinux". The Steam file would be
  // first by path, but it is an Emberhollow.lua and so comes last; it keeps its .local spelling,
  // not the one through the link.
  EXPECT_EQ(DiscoverSavedVariables(""), (Paths{bottle, wine, lutris, pol, proton}));
}

TEST(Discovery, CustomPathAtAWinePrefixRoot) {
  TempTree t;
  const std::string prefix = t.mkdir("prefixes/wow");
  const std::string a = t.write(
      "prefixes/wow/drive_c/Program Files (x86)/World of "
      "Warcraft/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua",
      kValid);
  const std::string b = t.write(
      "prefixes/wow/drive_c/Program Files/World of "
      "Warcraft/_forever_/WTF/Account/B/SavedVariables/Grimtally.lua",
      kValid);
  // "Program Files (x86)" sorts before "Program Files/" because a space is lower than a slash.
  EXPECT_EQ(DiscoverSavedVariables(prefix), (Paths{a, b}));
}
#endif

}  // namespace
}  // namespace grimtally
