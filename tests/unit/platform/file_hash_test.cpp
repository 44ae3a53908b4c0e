/*
 * Checks hashing of a file on disk against hashing the same bytes in memory, then checks that a
 * plain readability test succeeds and fails on the same paths. Error texts are compared exactly,
 * so the "open" or "read" prefix shows at which step a path was refused: a missing file fails to
 * open, a folder only when it is read.
 */
#include "platform/file_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

TEST(Sha256FileHex, MatchesTheDigestOfTheWholeContent) {
  testing::TempTree t;
  std::string big;
  // The loop stops at the first size of at least 2,621,457 bytes, past two 1 MiB blocks. By then i
  // is about 251,000 and i * 7919 about 1.99 billion, so a much larger size would overflow int.
  for (int i = 0; big.size() < (5u << 19) + 17; ++i) big += std::to_string(i * 7919) + ",";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"abc", "abc"},
      {"one buffer exactly", std::string(1 << 20, 'x')},
      {"several buffers and a tail", big},
  };
  for (const auto& c : cases) {
    const std::string path = t.write(c.name, c.content);
    auto got = sha256FileHex(path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, sha256Hex(c.content)) << c.name;
  }
  // A fixed digest catches an error that both functions compared above might share.
  EXPECT_EQ(*sha256FileHex(t.path("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256FileHex, ReportsMissingFilesAndFolders) {
  testing::TempTree t;
  auto missing = sha256FileHex(t.path("nope.lua"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + t.path("nope.lua") + ": No such file or directory");
  EXPECT_FALSE(sha256FileHex(t.mkdir("folder")));
}

// A first pass only checks that the file can be read; it must fail exactly where hashing fails.
TEST(CheckFileReadable, FailsLikeHashing) {
  testing::TempTree t;
  const std::string paths[] = {t.write("ok.lua", std::string((1 << 20) + 5, 'x')),
                               t.write("empty.lua", ""), t.write("short.lua", "x"),
                               t.path("nope.lua"), t.mkdir("folder")};
  for (const auto& path : paths) {
    auto hashed = sha256FileHex(path);
    auto checked = checkFileReadable(path);
    ASSERT_EQ(checked.has_value(), hashed.has_value()) << path;
    if (!hashed) {
      EXPECT_EQ(checked.error().text(), hashed.error().text()) << path;
    }
  }
  EXPECT_EQ(checkFileReadable(t.mkdir("folder2")).error().text(),
            "read " + t.path("folder2") + ": Is a directory");
}

}  // namespace
}  // namespace grimtally
