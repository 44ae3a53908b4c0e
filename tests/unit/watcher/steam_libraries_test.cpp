#include "watcher/steam_libraries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace grimtally {
namespace {

using Paths = std::vector<std::string>;

TEST(SteamLibraries, BothLayoutsAndWhatIsNoLibrary) {
  struct Case {
    const char* name;
    std::string vdf;
    Paths want;
  };
  const Case cases[] = {
      {"the current layout",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/deck/.local/share/Steam\"\n"
       "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t"
       "\"/run/media/mmcblk0p1\"\n\t}\n}\n",
       {"/home/deck/.local/share/Steam", "/run/media/mmcblk0p1"}},
      {"the older layout, beside other members",
       "\"LibraryFolders\" { \"TimeNextStatsReport\" \"1700000000\" \"1\" \"/mnt/games\" }",
       {"/mnt/games"}},
      {"escapes, comments and a repeated library",
       "// written by Steam\n\"libraryfolders\" { \"0\" { \"path\" \"D:\\\\Steam \\\"Games\\\"\" }"
       " \"1\" { \"path\" \"D:\\\\Steam \\\"Games\\\"\" } }",
       {"D:\\Steam \"Games\""}},
      {"a path outside a numbered entry", "\"libraryfolders\" { \"path\" \"/x\" }", {}},
      {"another file", "\"config\" { \"0\" { \"path\" \"/x\" } }", {}},
      {"an app id under apps", "\"libraryfolders\" { \"0\" { \"apps\" { \"1\" \"/x\" } } }", {}},
      {"cut off", "\"libraryfolders\" { \"0\" { \"path\" \"/x", {"/x"}},
      {"empty", "", {}},
      {"stray closing braces", "} } \"libraryfolders\" { \"0\" { \"path\" \"/x\" } }", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(steamLibraryPaths(c.vdf), c.want) << c.name;
}

TEST(SteamLibraries, DeepNestingEndsTheReading) {
  std::string vdf = "\"libraryfolders\" { \"0\" { \"path\" \"/a\" } ";
  for (int i = 0; i < 100000; ++i) vdf += "\"k\" { ";
  vdf += "\"path\" \"/deep\"";
  EXPECT_EQ(steamLibraryPaths(vdf), Paths{"/a"});
}

}  // namespace
}  // namespace grimtally
