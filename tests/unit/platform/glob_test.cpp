/*
 * Expands paths holding one * against real folder trees and compares the whole result, order
 * included. The wildcard must stand for a complete path component, and the text around it is
 * matched as written. A pattern that breaks this rule gives an empty list, just as a missing
 * folder does.
 */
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

  EXPECT_EQ(expandGlob(t.path("Account/*/SavedVariables/Grimtally.lua")),
            (Paths{t.path("Account/.hidden/SavedVariables/Grimtally.lua"),
                   t.path("Account/Alt (2)/SavedVariables/Grimtally.lua"),
                   t.path("Account/Main/SavedVariables/Grimtally.lua")}));
  // The order is by byte value: the dot comes before capitals, and capitals before the small p of
  // plainfile. A wildcard at the end lists files as well as folders.
  EXPECT_EQ(expandGlob(t.path("Account/*")),
            (Paths{t.path("Account/.hidden"), t.path("Account/Alt (2)"), t.path("Account/Main"),
                   t.path("Account/NoFile"), t.path("Account/plainfile")}));
}

TEST(Glob, PatternCharactersOutsideTheWildcardAreLiteral) {
  testing::TempTree t;
  // Windows allows no '?' in a file name; the other pattern characters are tested there too.
#ifdef _WIN32
  const std::string name = "Bob's [old] {x}";
#else
  const std::string name = "Bob's [old] ?";
#endif
  t.write(name + "/a/f.lua", "x");
  t.write("Bobs o/a/f.lua", "x");
  const std::string dir = t.path(name);
  EXPECT_EQ(expandGlob(t.path(name + "/*/f.lua")), (Paths{t.path(name + "/a/f.lua")}));
  EXPECT_EQ(expandWildcard(dir, "f.lua"), (Paths{t.path(name + "/a/f.lua")}));
}

TEST(Glob, NothingForMissingFolderOrWrongWildcardCount) {
  testing::TempTree t;
  t.write("a/b/c.lua", "x");
  EXPECT_TRUE(expandGlob(t.path("missing/*/c.lua")).empty());
  EXPECT_TRUE(expandGlob(t.path("a/b/c.lua")).empty());
  EXPECT_TRUE(expandGlob(t.path("*/*/c.lua")).empty());
  // By shell rules b* would fit the folder b, and a/b/c.lua exists, so the empty result shows that
  // a partial wildcard is refused.
  EXPECT_TRUE(expandGlob(t.path("a/b*/c.lua")).empty());
  // A file where a folder is expected lists nothing.
  EXPECT_TRUE(expandGlob(t.path("a/b/c.lua/*")).empty());
}

}  // namespace
}  // namespace grimtally
