#include "base/text.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace grimtally {
namespace {

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  x  ", "x"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0nbsp\xe3\x80\x80", "nbsp"},  // U+00A0 and U+3000
      {"\xe2\x80\x8bzw", "\xe2\x80\x8bzw"},    // U+200B is not white space
      {"in  side", "in  side"},
      {"   ", ""},
      {"x\xff ", "x\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Text, CaseMappingIsPerCodePoint) {
  EXPECT_EQ(toLower("Z\xc3\x89" "D"), "z\xc3\xa9" "d");  // ZÉD -> zéd
  EXPECT_EQ(toUpper("z\xc3\xa9" "d"), "Z\xc3\x89" "D");
  EXPECT_EQ(toUpper("horde"), "HORDE");
  EXPECT_EQ(toLower("\xce\xa3"), "\xcf\x83");  // Σ -> σ, no final-sigma context
  EXPECT_EQ(toLower("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(trimUpper("  alliance "), "ALLIANCE");
}

TEST(Text, CodePoints) {
  EXPECT_EQ(runeCount("Z\xc3\xa9" "d"), 3u);
  EXPECT_EQ(runeCount("a\xff"), 2u);
  EXPECT_EQ(firstRunes("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(firstRunes("abc", 10), "abc");
}

TEST(Strings, QuoteLikeGo) {
  EXPECT_EQ(quote("abc"), "\"abc\"");
  EXPECT_EQ(quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(quote("\x01\xff"), R"("\x01\xff")");
  EXPECT_EQ(quote("Z\xc3\xa9"), "\"Z\xc3\xa9\"");
  EXPECT_EQ(cat("batch ", 2, "/", std::int64_t{-3}), "batch 2/-3");
}

}  // namespace
}  // namespace grimtally
