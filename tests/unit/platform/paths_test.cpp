/*
 * Literal paths go in and literal paths are expected back, which pins down the text rules of
 * winpath and posixpath. No test creates a file or is tied to one platform, so both sets of rules
 * are checked wherever the tests run. The cases build on each other: join is expected to give a
 * cleaned path, dir is then taken of such a path, and the extended-length form is compared with
 * what clean returns. Cases share no state, and each failure prints its input.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace grimtally {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

// A ".." cancels the element before it; at a root it is dropped, elsewhere it stays. So
// "C:\..\..\a" becomes "C:\a", but in "C:a\..\..\b" the first ".." removes "a" and the second
// stays, giving "C:..\b". "a\..\c:" keeps a leading ".\" because a bare "c:" would name a drive.
TEST(WinPath, Clean) {
  const CleanCase cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/Games//World of Warcraft/", "C:\\Games\\World of Warcraft"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\..\\a", "C:\\a"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"a/b/../../..", ".."},
      {"..\\..\\x", "..\\..\\x"},
      {"\\\\server\\share\\dir\\..\\f.lua", "\\\\server\\share\\f.lua"},
      {"//server/share", "\\\\server\\share"},
      {"a\\..\\c:", ".\\c:"},
      {"./x/./y/", "x\\y"},
      {"c:\\x\\\\\\y", "c:\\x\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(winpath::clean(c.in), c.want) << c.in;
}

// A backslash and a drive letter are ordinary characters here: "C:\x\.." is a single name, so its
// dots take nothing away.
TEST(PosixPath, Clean) {
  const CleanCase cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"C:\\x\\..", "C:\\x\\.."},
      {"a\\b", "a\\b"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(posixpath::clean(c.in), c.want) << c.in;
}

TEST(WinPath, Join) {
  EXPECT_EQ(winpath::join({"C:\\Program Files (x86)", "World of Warcraft", "_forever_"}),
            "C:\\Program Files (x86)\\World of Warcraft\\_forever_");
  EXPECT_EQ(winpath::join({"D:/Games/", "/WTF", "Account"}), "D:\\Games\\WTF\\Account");
  // No separator is put after a bare drive: "C:f" is relative to that drive's current folder,
  // while "C:\f" starts at its root.
  EXPECT_EQ(winpath::join({"C:", "f"}), "C:f");
  EXPECT_EQ(winpath::join({"C:", "\\f"}), "C:\\f");
  EXPECT_EQ(winpath::join({"", "", "a", "", "b"}), "a\\b");
  // Empty elements are skipped, and with nothing left the result is empty, unlike clean(""), which
  // gives ".".
  EXPECT_EQ(winpath::join({"", ""}), "");
  // Two relative elements never meet as a UNC prefix.
  EXPECT_EQ(winpath::join({"\\", "\\x"}), "\\x");
  EXPECT_EQ(winpath::join({"a", "..", "..", "b"}), "..\\b");
}

TEST(PosixPath, Join) {
  EXPECT_EQ(posixpath::join({"/home/u", ".wine", "drive_c"}), "/home/u/.wine/drive_c");
  EXPECT_EQ(posixpath::join({"/", "/a"}), "/a");
  EXPECT_EQ(posixpath::join({"a/", "", "b/"}), "a/b");
  EXPECT_EQ(posixpath::join({"", ""}), "");
  // Two elements joined and cleaned, and the folder part of the result.
  struct Case {
    std::string a, b, join, dirOfJoin;
  };
  const Case cases[] = {
      {"/home/u", "AppData", "/home/u/AppData", "/home/u"},
      {"/home/u/", "/AppData/", "/home/u/AppData", "/home/u"},
      {"/a//b/./c", "..", "/a/b", "/a"},
      {"/", "..", "/", "/"},
      {"/x", "../../y", "/y", "/"},
      {"rel", "../../up", "../up", ".."},
      {"a", "", "a", "."},
      {"", "b/", "b", "."},
      {".", ".", ".", "."},
      {"/data", "state.json", "/data/state.json", "/data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posixpath::join({c.a, c.b}), c.join) << c.a << " + " << c.b;
    // dir is given the expected join, not the one just computed, so a wrong join does not also
    // show up as a wrong dir.
    EXPECT_EQ(posixpath::dir(c.join), c.dirOfJoin) << c.join;
  }
}

struct DirBaseCase {
  const char* in;
  const char* dir;
  const char* base;
};

TEST(WinPath, DirAndBase) {
  // dir cuts at the last separator, while base ignores trailing ones, so "a\b\" gives "a\b" and
  // "b": the two do not always join back to the input. A bare root has "\" as its base.
  const DirBaseCase cases[] = {
      {"C:\\WoW\\WTF\\Account\\Main\\SavedVariables\\Grimtally.lua",
       "C:\\WoW\\WTF\\Account\\Main\\SavedVariables", "Grimtally.lua"},
      {"C:/a/b.lua", "C:\\a", "b.lua"},
      {"C:\\a.lua", "C:\\", "a.lua"},
      {"C:\\", "C:\\", "\\"},
      {"C:", "C:.", "\\"},
      {"b.lua", ".", "b.lua"},
      {"a\\b\\", "a\\b", "b"},
      {"\\\\srv\\share\\x.lua", "\\\\srv\\share\\", "x.lua"},
      {"\\\\srv\\share", "\\\\srv\\share", "\\"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winpath::dir(c.in), c.dir) << c.in;
    EXPECT_EQ(winpath::base(c.in), c.base) << c.in;
  }
}

TEST(PosixPath, DirAndBase) {
  const DirBaseCase cases[] = {
      {"/home/u/WTF/Account/Main/SavedVariables/Grimtally.lua",
       "/home/u/WTF/Account/Main/SavedVariables", "Grimtally.lua"},
      {"/a.lua", "/", "a.lua"},
      {"/", "/", "/"},
      {"a/b/", "a/b", "b"},
      {"x.lua", ".", "x.lua"},
      {"C:\\a\\b.lua", ".", "C:\\a\\b.lua"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posixpath::dir(c.in), c.dir) << c.in;
    EXPECT_EQ(posixpath::base(c.in), c.base) << c.in;
  }
}

TEST(WinPath, VolumeName) {
  // The volume comes back as written, with its slashes unchanged. A digit is no drive letter, and
  // a host without a share is no volume.
  EXPECT_EQ(winpath::volumeName("C:\\x"), "C:");
  EXPECT_EQ(winpath::volumeName("d:"), "d:");
  EXPECT_EQ(winpath::volumeName("1:\\x"), "");
  EXPECT_EQ(winpath::volumeName("\\\\host\\share\\x"), "\\\\host\\share");
  EXPECT_EQ(winpath::volumeName("//host/share"), "//host/share");
  EXPECT_EQ(winpath::volumeName("\\\\host"), "");
  EXPECT_EQ(winpath::volumeName("\\x"), "");
}

// Past MAX_PATH the Windows file API takes a path only in its \\?\ form, which it takes
// literally: so the path is cleaned first. Short and relative paths are left as they are.
TEST(WinPath, ExtendedLength) {
  // With 250 characters, the D: case cleans to 3 + 250 + 4 = 257, just under MAX_PATH (260), and
  // must still get the prefix.
  const std::string deep = std::string(250, 'x');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"C:\\Games\\World of Warcraft", "C:\\Games\\World of Warcraft"},
      {"C:\\" + deep + "\\.\\a\\..\\Grimtally.lua", "\\\\?\\C:\\" + deep + "\\Grimtally.lua"},
      {"D:/" + deep + "//WTF/", "\\\\?\\D:\\" + deep + "\\WTF"},
      {"\\\\nas\\games\\" + deep, "\\\\?\\UNC\\nas\\games\\" + deep},
      {"\\\\?\\C:\\" + deep, "\\\\?\\C:\\" + deep},
      {"relative\\" + deep, "relative\\" + deep},
      {"C:" + deep, "C:" + deep},  // relative to the drive's current folder
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winpath::extendedLength(c.in), c.want) << c.in;
    // An input that already has the prefix would lose it on the way back, so it cannot be compared
    // with itself.
    if (c.in.starts_with("\\\\?\\")) continue;
    // Taking the prefix off again gives the cleaned path where one was added, and the untouched
    // input where none was.
    EXPECT_EQ(winpath::withoutExtendedPrefix(winpath::extendedLength(c.in)),
              c.want.starts_with("\\\\?\\") ? winpath::clean(c.in) : c.in)
        << c.in;
  }
  EXPECT_EQ(winpath::withoutExtendedPrefix("\\\\?\\UNC\\nas\\games"), "\\\\nas\\games");
}

}  // namespace
}  // namespace grimtally
