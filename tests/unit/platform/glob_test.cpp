#include "platform/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace grimtally {
namespace {

using Paths = std::vector<std::string>;

TEST(Glob, WildcardMatchesEveryEntryAndRestIsLiteral) {
  testing::TempTree t;
  t.write("Account/Main/SavedVariables/Grimtally.lua", "x");
  t.write("Account/.hidden/SavedVariables/Grimtally.lua", "x");
  t.write("Account/Alt (2)/SavedVariables/Grimtally.lua", "x");
  t.write("Account/NoFile/SavedVariables/Other.lua", "x");
  t.write("Account/Main/SavedVariables/Deep/Grimtally.lua", "x");
  t.write("Account/plainfile", "x");

  const std::string acc = t.path("Account");
  EXPECT_EQ(expandGlob(acc + "/*/SavedVariables/Grimtally.lua"),
            (Paths{acc + "/.hidden/SavedVariables/Grimtally.lua",
                   acc + "/Alt (2)/SavedVariables/Grimtally.lua",
                   acc + "/Main/SavedVariables/Grimtally.lua"}));
  EXPECT_EQ(expandGlob(acc + "/*"), (Paths{acc + "/.hidden", acc + "/Alt (2)", acc + "/Main",
                                           acc + "/NoFile", acc + "/plainfile"}));
}

TEST(Glob, PatternCharactersOutsideTheWildcardAreLiteral) {
  testing::TempTree t;
  t.write("Bob's [old] ?/a/f.lua", "x");
  t.write("Bobs o/a/f.lua", "x");
  const std::string dir = t.path("Bob's [old] ?");
  EXPECT_EQ(expandGlob(dir + "/*/f.lua"), (Paths{dir + "/a/f.lua"}));
  EXPECT_EQ(expandWildcard(dir, "f.lua"), (Paths{dir + "/a/f.lua"}));
}

TEST(Glob, NothingForMissingFolderOrWrongWildcardCount) {
  testing::TempTree t;
  t.write("a/b/c.lua", "x");
  EXPECT_TRUE(expandGlob(t.path("missing/*/c.lua")).empty());
  EXPECT_TRUE(expandGlob(t.path("a/b/c.lua")).empty());
  EXPECT_TRUE(expandGlob(t.path("*/*/c.lua")).empty());
  EXPECT_TRUE(expandGlob(t.path("a/b*/c.lua")).empty());
  // A file where a folder is expected lists nothing.
  EXPECT_TRUE(expandGlob(t.path("a/b/c.lua/*")).empty());
}

}  // namespace
}  // namespace grimtally
