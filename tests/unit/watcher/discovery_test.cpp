/*
 * Builds small folder trees on disk and checks which SavedVariables files the search returns, in
 * which order, and what text explains an empty result. A TempTree supplies the folders, and
 * HomeDir redirects the home folder where a test wants the default search or a path starting with
 * a tilde. Most expectations compare whole ordered lists, so an extra file, a repeat or a changed
 * sort order fails as surely as a missing file. The home folder is process-wide state, so a
 * HomeDir has to stay alive until the search it serves has returned. Blocks under platform
 * conditions cover Wine and Steam layouts, permission bits and case-sensitive names.
 */
#include "watcher/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_tree.h"
#include "support/unprivileged.h"

namespace grimtally {
namespace {

using Paths = std::vector<std::string>;
using testing::TempTree;

// This text is 74 bytes long. The length matters: a Grimtally.lua of 64 bytes or fewer loses to an
// Emberhollow.lua beside it, as OneFilePerFolder checks, so shortening this sample below that
// limit would change which file wins.
const std::string kValid =
    "-- written by the game\nGrimtallyDB = {\n  [\"homeGuild\"] = \"Iron Wolves\",\n}\n";
// Holds no GrimtallyDB assignment, so a Grimtally.lua with this content gives way to an
// Emberhollow.lua in the same folder.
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
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // the variable is set again on the next line.
    if (const char* old = std::getenv(kVar)) old_ = old;
    testing::setEnvVar(kVar, home);
  }
  ~HomeDir() { testing::setEnvVar(kVar, old_); }

 private:
  std::string old_;
};

// The same two account files must be found whether the user picks the game folder, a folder inside
// it or SavedVariables itself. Picking account B narrows the result to that account.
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
  // Apart from the levels, the list covers blanks and tabs around the path, a doubled slash with a
  // parent step (forever//WTF/../ is forever again), and a folder that does not exist, which gives
  // an empty list and no error.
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

// A file picked directly is accepted by its extension, in either case, and needs no particular
// name: Backup.LUA passes. The same content in notes.txt is refused, so valid content does not
// make up for the extension. A .lua path with no file behind it yields nothing.
TEST(Discovery, CustomFile) {
  TempTree t;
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
  // Proves that the default search would find a file here. Without this check the empty result
  // below could simply mean that there was nothing to fall back to.
  EXPECT_FALSE(DiscoverSavedVariables("").empty());
#endif
  EXPECT_TRUE(DiscoverSavedVariables(t.path("nowhere")).empty());
}

TEST(Discovery, CustomPathFindingSaysWhyNothingIsWatched) {
  TempTree t;
  const std::string game = t.mkdir("game/_forever_");
  t.write("game/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua", "GrimtallyDB = {}\n");
  const std::string empty = t.mkdir("empty");
  const std::string missing = t.path("missing");
  EXPECT_EQ(customPathFinding(""), "");
  EXPECT_EQ(customPathFinding("  "), "");
  EXPECT_EQ(customPathFinding(game), "");
  // The path is passed with blanks around it and must appear in the message without them.
  EXPECT_EQ(customPathFinding(" " + missing + " "),
            "Nothing was found at " + missing +
                ": it does not exist. The path is saved anyway; check its spelling, or pick the "
                "folder with \u201cBrowse for WoW Folder\u2026\u201d.");
  // What was searched is said, so a folder at another level can be told from a wrong one.
  const std::string emptyFinding = customPathFinding(empty);
  // Only the beginning and the end of this message are compared exactly. The list of searched
  // layouts in between differs by platform: the Wine prefix is checked separately, outside
  // Windows.
  EXPECT_TRUE(emptyFinding.starts_with("No Grimtally.lua or Emberhollow.lua was found below " +
                                       empty +
                                       ", searched as a World of Warcraft, _forever_, "
                                       "WTF, Account, account or SavedVariables folder"))
      << emptyFinding;
  EXPECT_TRUE(emptyFinding.ends_with(
      " The path is saved anyway; pick one of those folders or the .lua file itself."))
      << emptyFinding;
#ifndef _WIN32
  EXPECT_NE(emptyFinding.find("as a Wine prefix"), std::string::npos) << emptyFinding;
#endif
  // The path has 5001 characters and the whole message must stay under 500, so the path has to be
  // shortened in the text. Such a name is also longer than common file systems allow, so looking
  // it up may fail with an error other than not found, and a message must still come back.
  const std::string longMissing = "/" + std::string(5000, 'w');
  EXPECT_LT(customPathFinding(longMissing).size(), 500u);
}

// A folder picked at any level names what was searched below it, in the order searched.
TEST(Discovery, SearchedBelowACustomFolder) {
  TempTree t;
  const std::string p = t.mkdir("pick");
  const Discovery found = discover(p);
  // Has to be an ASSERT: the lines below index up to element 5, and with a shorter list they would
  // read past its end.
  ASSERT_GE(found.searched.size(), 6u);
  const auto below = [&](std::string_view rel) { return t.path("pick/" + std::string(rel)); };
  // The entries are patterns with the star left in, not the folders it matched. They run from the
  // picked folder itself outwards, one layout level at a time, so a pick of SavedVariables is
  // tried before a pick of the whole game folder.
  EXPECT_EQ(found.searched[0], p);
  EXPECT_EQ(found.searched[1], below("SavedVariables"));
  EXPECT_EQ(found.searched[2], below("*/SavedVariables"));
  EXPECT_EQ(found.searched[3], below("Account/*/SavedVariables"));
  EXPECT_EQ(found.searched[4], below("WTF/Account/*/SavedVariables"));
  EXPECT_EQ(found.searched[5], below("_forever_/WTF/Account/*/SavedVariables"));
  // Tests for presence only, so the drive and Wine layouts may move within the list without
  // breaking this test, unlike the first six entries.
  auto has = [&](std::string_view rel) {
    return std::find(found.searched.begin(), found.searched.end(), below(rel)) !=
           found.searched.end();
  };
  EXPECT_TRUE(has("Games/World of Warcraft/_forever_/WTF/Account/*/SavedVariables"));
#ifndef _WIN32
  EXPECT_TRUE(has("drive_c/Blizzard/World of Warcraft/_forever_/WTF/Account/*/SavedVariables"));
#endif
  EXPECT_TRUE(found.files.empty());
  EXPECT_TRUE(found.denied.empty());
}

// A custom folder that holds World of Warcraft the way a Windows drive does, wherever on it.
TEST(Discovery, CustomFolderAsADrive) {
  for (const char* where :
       {"World of Warcraft", "Games/World of Warcraft", "Battle.net/World of Warcraft",
        "Blizzard/World of Warcraft", "Program Files (x86)/World of Warcraft"}) {
    // A new tree for each place keeps the result to a single file; with a shared tree the files of
    // earlier rounds would be found as well.
    TempTree t;
    const std::string f =
        t.write(std::string("D/") + where + "/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua",
                kValid);
    EXPECT_EQ(DiscoverSavedVariables(t.path("D")), Paths{f}) << where;
  }
}

// Only a lone tilde, or one followed by a forward slash, stands for the home folder. A backslash
// after it, another user's name or a tilde further along leaves the text unchanged, and an empty
// path stays empty.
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
  // The leading blank checks the order of two steps: trimming must come before the tilde is
  // expanded, because otherwise the tilde would not be the first character and would be left as it
  // is.
  EXPECT_EQ(DiscoverSavedVariables(" ~/Games/_forever_ "), Paths{f});
}

// When both file names lie in one folder, exactly one is returned, and the content of
// Grimtally.lua decides which. A file that merely has the current name must not hide the older one
// that holds the data.
TEST(Discovery, OneFilePerFolder) {
  struct Case {
    const char* name;
    std::string grimtally;  // content of Grimtally.lua in the same folder as Emberhollow.lua
    bool wantGrimtally;
  };
  // The assignment starts at offset 70012 (11 bytes of comment, 70000 blanks and a line break),
  // past the 65536 bytes of a 64 KiB block. A reader that stopped after the first block would
  // wrongly choose Emberhollow.lua.
  const std::string farDown =
      std::string("-- padding\n") + std::string(70000, ' ') + "\nGrimtallyDB = {\n}\n";
  // The last two cases fail for different reasons: the 17-byte file does assign GrimtallyDB but is
  // too short, while the 201-byte file of dashes is long enough but assigns nothing.
  const Case cases[] = {
      {"assigns GrimtallyDB", kValid, true},
      {"assignment after the first 64 KiB", farDown, true},
      {"assigns only EmberhollowDB", kLegacyOnly, false},
      {"64 bytes or fewer", "GrimtallyDB = {}\n", false},
      {"no table at all", std::string(200, '-') + "\n", false},
  };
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
  const std::string folder = t.mkdir("C/SavedVariables/Grimtally.lua");
  const std::string other = t.write("D/x.lua", kValid);
  // Seven entries shrink to two. The empty file, the folder that is named like a file and the
  // missing path are dropped, and the spelling with a dot and a doubled slash counts as the same
  // file as f, as does the plain repeat.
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
  // The file name ranks before the path. Grimtally.lua files come first, sorted by path among
  // themselves, then files with other names, then Emberhollow.lua. By path alone 0/custom.lua
  // would lead the list.
  EXPECT_EQ(dedupeAndSortFiles({zLegacy, custom, bCurrent, aCurrent}),
            (Paths{aCurrent, bCurrent, custom, zLegacy}));
}

// The key decides when two paths are one file, so folding case where the file system does not
// would silently drop a real file. On Windows and macOS the key is lower case; elsewhere it is the
// path unchanged.
TEST(Discovery, PathCompareKeyFollowsThePlatform) {
#if defined(_WIN32) || defined(__APPLE__)
  EXPECT_EQ(pathCompareKey("C:\\WoW\\Grimtally.LUA"), "c:\\wow\\grimtally.lua");
#else
  // Linux file names keep their case: two spellings are two files.
  EXPECT_EQ(pathCompareKey("/WoW/Grimtally.LUA"), "/WoW/Grimtally.LUA");
  TempTree t;
  const std::string upper = t.write("SV/Grimtally.lua", kValid);
  const std::string lower = t.write("SV/grimtally.lua", kValid);
  EXPECT_EQ(dedupeAndSortFiles({upper, lower}), (Paths{upper, lower}));
#endif
}

// The account is the folder directly above SavedVariables, whose name is matched without regard to
// case. Without a SavedVariables folder, or with no named folder above it, the result is Default.
TEST(Discovery, ExtractAccountName) {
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
  // The 22 entries are two Program Files folders on C, then four places on each of the five drives
  // C to G. So D starts at 2 + 4 = 6 and the last entry for G is 2 + 5 * 4 - 1 = 21. The test
  // carries no platform condition, so the list must be the same wherever it is built.
  ASSERT_EQ(roots.size(), 22u);
  EXPECT_EQ(roots[0], "C:\\Program Files (x86)\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[1], "C:\\Program Files\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[2], "C:\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[5], "C:\\Blizzard\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[6], "D:\\World of Warcraft\\_forever_");
  EXPECT_EQ(roots[21], "G:\\Blizzard\\World of Warcraft\\_forever_");
}

#if defined(__linux__)
// Every install folder in its searched order: the plain one, then inside each Wine prefix the
// places of a Windows drive C.
TEST(Discovery, LinuxDefaultRootsInOrder) {
  // This one root plus ten prefixes with six places each makes 61 patterns. The comparison is by
  // position, so a new root has to be added here at the same place as in the searched list.
  Paths want = {"~/Games/World of Warcraft/_forever_"};
  for (const char* prefix :
       {"~/.wine", "~/Games/*", "~/Games/Heroic/Prefixes/*", "~/Games/Heroic/Prefixes/default/*",
        "~/.var/app/com.usebottles.bottles/data/bottles/bottles/*",
        "~/.local/share/bottles/bottles/*", "~/PlayOnLinux's virtual drives/*",
        "~/.local/share/Steam/steamapps/compatdata/*/pfx",
        "~/.steam/steam/steamapps/compatdata/*/pfx",
        "~/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/*/pfx"}) {
    for (const char* inside :
         {"Program Files (x86)/", "Program Files/", "", "Games/", "Battle.net/", "Blizzard/"}) {
      want.push_back(std::string(prefix) + "/drive_c/" + inside + "World of Warcraft/_forever_");
    }
  }
  EXPECT_EQ(defaultRootPatterns(), want);
}

// One game below each root is found by the default search, and only that one.
TEST(Discovery, EachLinuxRootIsSearched) {
  for (const std::string& pattern : defaultRootPatterns()) {
    SCOPED_TRACE(pattern);
    TempTree t;
    std::string root = pattern.substr(2);  // below "~/"
    // The star becomes a folder name with blanks, to show that the wildcard takes such names.
    // Replacing the first star is enough, as no pattern in the list has more than one.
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
  // The folder name holds an apostrophe, blanks and square brackets. The brackets must be taken
  // literally, not as a character set of a glob pattern.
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
  // The Proton file can now be reached through two default patterns. The expected spelling is the
  // one below .local/share, whose pattern comes earlier in the list.
  std::filesystem::create_directory_symlink(t.path(".local/share/Steam"), t.path(".steam/steam"));
  // The second wildcard is the account folder only, not deeper.
  t.write(".wine/" + forever + "/W/extra/SavedVariables/Grimtally.lua", kValid);

  HomeDir home(t.root());
  // The first four follow path order: .var, .wine, Games, PlayOnLinux. The Proton file would lead
  // by path, since .local sorts before .var, but it is an Emberhollow.lua and therefore goes last.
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
  // Installed where no Program Files folder is: found as on a Windows drive.
  const std::string c = t.write(
      "prefixes/wow/drive_c/Games/World of "
      "Warcraft/_forever_/WTF/Account/C/SavedVariables/Grimtally.lua",
      kValid);
  // Sorted by path: Games comes before Program Files, and the (x86) folder before the plain one,
  // because the blank after Files sorts before the slash.
  EXPECT_EQ(DiscoverSavedVariables(prefix), (Paths{c, a, b}));
  EXPECT_EQ(customPathFinding(prefix), "");
}

// Steam's libraryfolders.vdf adds its libraries' Proton prefixes, each searched once.
TEST(Discovery, EverySteamLibraryIsSearched) {
  TempTree t;
  const std::string forever = "drive_c/Program Files (x86)/World of Warcraft/_forever_/WTF/Account";
  // No default pattern leads to this folder, although it lies below the test's home folder. Its
  // game can be found only through the path listed in libraryfolders.vdf.
  const std::string sd = t.mkdir("run/media/deck/SD");
  const std::string onCard = t.write("run/media/deck/SD/steamapps/compatdata/77/pfx/" + forever +
                                         "/Card/SavedVariables/Grimtally.lua",
                                     kValid);
  const std::string onMain = t.write(".local/share/Steam/steamapps/compatdata/5/pfx/" + forever +
                                         "/Main/SavedVariables/Grimtally.lua",
                                     kValid);
  // Library 0 is the main Steam folder, which the default patterns already cover, and library 1 is
  // the card. Listing both checks that the main library is not searched a second time.
  t.write(".local/share/Steam/steamapps/libraryfolders.vdf",
          "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + t.path(".local/share/Steam") +
              "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + sd +
              "\"\n\t\t\"label\"\t\t\"SD\"\n\t}\n}\n");
  HomeDir home(t.root());
  const Discovery found = discover("");
  EXPECT_EQ(found.files, (Paths{onMain, onCard}));
  // What was searched names the card's library, and the main library only by its pattern.
  const std::string cardPattern = sd +
                                  "/steamapps/compatdata/*/pfx/drive_c/Program Files "
                                  "(x86)/World of Warcraft/_forever_";
  EXPECT_NE(std::find(found.searched.begin(), found.searched.end(), cardPattern),
            found.searched.end());
  // The six extra entries are the card's one prefix pattern combined with the six places inside
  // drive_c. If the main library were added again from the vdf file, there would be twelve.
  EXPECT_EQ(found.searched.size(), defaultRootPatterns().size() + 6);
}
#endif

#ifndef _WIN32
// Folders this user may not read are named, whatever level of the search meets them, and
// a locked folder that the layout does not call for is not.
TEST(Discovery, FoldersWithoutPermissionAreNamed) {
  struct Case {
    const char* name;
    const char* custom;               // "" for the default search below the home folder
    std::vector<const char*> locked;  // made mode 000, deepest last
    std::vector<const char*> want;    // the denied folders, below the tree
    bool wantFile;                    // the one readable file is still found
  };
  const std::string prefix = ".wine/drive_c/Program Files/World of Warcraft/_forever_";
  // A folder is reported when the search needs it and cannot open it. Logs is not part of the
  // layout, and Games/other merely matches a wildcard without being known to hold a game, so
  // neither is named.
  const Case cases[] = {
      {"the custom folder itself", "g/_forever_", {"g/_forever_"}, {"g/_forever_"}, false},
      {"a folder above the custom path", "g/_forever_", {"g"}, {"g"}, false},
      {"WTF below the custom folder",
       "g/_forever_",
       {"g/_forever_/WTF"},
       {"g/_forever_/WTF"},
       false},
      {"an account's SavedVariables",
       "g/_forever_",
       {"g/_forever_/WTF/Account/B/SavedVariables"},
       {"g/_forever_/WTF/Account/B/SavedVariables"},
       true},
      {"an account folder",
       "g/_forever_",
       {"g/_forever_/WTF/Account/B"},
       {"g/_forever_/WTF/Account/B"},
       true},
      {"a folder the layout does not name", "g/_forever_", {"g/_forever_/Logs"}, {}, true},
      {"an account in a Wine prefix",
       "",
       {".wine/drive_c/Program Files/World of "
        "Warcraft/_forever_/WTF/Account/B"},
       {".wine/drive_c/Program Files/World of Warcraft/_forever_/WTF/Account/B"},
       true},
      {"a locked prefix not known to hold the game", "", {"Games/other"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // Cases with an empty custom path place the game in the Wine prefix so that the default search
    // meets it; the others place it in the picked folder.
    const std::string base = std::string(c.custom).empty() ? prefix : std::string("g/_forever_");
    t.write(base + "/WTF/Account/A/SavedVariables/Grimtally.lua", kValid);
    t.write(base + "/WTF/Account/B/SavedVariables/Grimtally.lua", kValid);
    t.mkdir("g/_forever_/Logs/x");
    t.mkdir("Games/other/drive_c");
    // Locking comes after all writes, since a folder with mode 000 would keep an ordinary user
    // from creating anything below it.
    for (const char* folder : c.locked)
      std::filesystem::permissions(t.path(folder), std::filesystem::perms::none);
    const std::string custom = std::string(c.custom).empty() ? "" : t.path(c.custom);
    HomeDir home(t.root());
    // The search must run without root rights, because root may read folders whatever their mode
    // and nothing would be denied.
    auto got = testing::asUnprivileged([&] {
      const Discovery found = discover(custom);
      // Packs the result into one text: the first file, or a dash for none, then one denied folder
      // per line. Only the first file is compared, so in the Logs case, where account B is
      // readable too, the test relies on A sorting before B.
      std::string out = found.files.empty() ? "-" : found.files[0];
      for (const auto& d : found.denied) out += "\n" + d;
      return out;
    });
    // Access is given back before the skip and the check below, so that the tree can be removed
    // however the test ends. The skip leaves the whole test, not just this round of the loop.
    for (const char* folder : c.locked)
      std::filesystem::permissions(t.path(folder), std::filesystem::perms::owner_all);
    if (!got) GTEST_SKIP() << "cannot run as an ordinary user here";
    std::string want =
        c.wantFile ? t.path(base + "/WTF/Account/A/SavedVariables/Grimtally.lua") : "-";
    for (const char* d : c.want) want += "\n" + t.path(d);
    EXPECT_EQ(*got, want);
  }
}

// With WTF locked the search cannot tell whether there are files below it, so the message must
// name the folder and the missing permission instead of saying that nothing was found.
TEST(Discovery, PermissionFindingSaysWhatToDo) {
  TempTree t;
  const std::string game = t.mkdir("g/_forever_");
  t.write("g/_forever_/WTF/Account/A/SavedVariables/Grimtally.lua", kValid);
  std::filesystem::permissions(t.path("g/_forever_/WTF"), std::filesystem::perms::none);
  auto got = testing::asUnprivileged([&] { return customPathFinding(game); });
  // Unlocked before the result is looked at, because the skip on the next line returns from the
  // test.
  std::filesystem::permissions(t.path("g/_forever_/WTF"), std::filesystem::perms::owner_all);
  if (!got) GTEST_SKIP() << "cannot run as an ordinary user here";
  EXPECT_EQ(*got, "Grimtally AutoSync has no permission to read " + t.path("g/_forever_/WTF") +
                      ": give your user read access (chmod -R u+rX on a folder of your own; "
                      "otherwise ask its owner, or add your user to its group), or pick another "
                      "folder. The path is saved anyway.");
}
#endif

}  // namespace
}  // namespace grimtally
