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
      {"\xe2\x80\x8bzw", "\xe2\x80\x8bzw"},  // U+200B is not white space
      {"in  side", "in  side"},
      {"   ", ""},
      {"x\xff ", "x\xff"},
      {"", ""},
      {"\xc3\x89x\xc3\x89", "\xc3\x89x\xc3\x89"},  // letters beyond ASCII at both ends
      {"\xe1\x9a\x80x\xe2\x81\x9f", "x"},          // U+1680 and U+205F
      {" \xe2\x80\x8a\xe2\x80\xa8x\xe2\x80\xa9\xe2\x80\xaf", "x"},  // U+200A U+2028, U+2029 U+202F
      {"\xc2\x85x\xc2\x85", "x"},                                   // U+0085
      {"x\xc3\xa0", "x\xc3\xa0"},  // a letter ending in the byte of U+00A0
      {"x\xa0", "x\xa0"},          // that byte alone is no space
      {"\xa0x", "\xa0x"},
      {"\xc2x", "\xc2x"},  // a cut sequence stays
      {"x\xe2\x80", "x\xe2\x80"},
      {"\xc2\xa0\xc2", "\xc2"},
      {"\xc2\xa0 \xe3\x80\x80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Text, CaseMappingIsPerCodePoint) {
  EXPECT_EQ(toLower("Z\xc3\x89"
                    "D"),
            "z\xc3\xa9"
            "d");  // ZÉD -> zéd
  EXPECT_EQ(toUpper("z\xc3\xa9"
                    "d"),
            "Z\xc3\x89"
            "D");
  EXPECT_EQ(toUpper("horde"), "HORDE");
  EXPECT_EQ(toLower("\xce\xa3"), "\xcf\x83");  // Σ -> σ, no final-sigma context
  EXPECT_EQ(toLower("a\xff"
                    "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(trimUpper("  alliance "), "ALLIANCE");
  EXPECT_EQ(toUpper("a-z_09@[`{~"), "A-Z_09@[`{~");
  EXPECT_EQ(toLower("A-Z_09@[`{~"), "a-z_09@[`{~");
  EXPECT_EQ(toUpper("abc\xc3\xa9"), "ABC\xc3\x89");  // a letter beyond ASCII last
  EXPECT_EQ(toUpper(std::string("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_EQ(toUpper(""), "");
}

TEST(Text, CodePoints) {
  EXPECT_EQ(runeCount("Z\xc3\xa9"
                      "d"),
            3u);
  EXPECT_EQ(runeCount("a\xff"), 2u);
  EXPECT_EQ(firstRunes("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(firstRunes("abc", 10), "abc");
  EXPECT_EQ(runeCount("ab\xe6\x97\xa5"
                      "c\xe2\x80"),
            6u);  // a cut sequence is one per byte
  EXPECT_EQ(firstRunes("ab\xe6\x97\xa5"
                       "cd",
                       4),
            "ab\xe6\x97\xa5"
            "c");
  EXPECT_EQ(firstRunes("a\xff"
                       "bc",
                       3),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_TRUE(isAscii("plain text\x7f"));
  EXPECT_FALSE(isAscii("caf\xc3\xa9"));
  EXPECT_TRUE(isAscii(""));
}

TEST(Text, CutsEndAtACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string prefix;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},          // é split after its first byte
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},  // é whole
      {"a\xe6\x97\xa5", 2, "a"},        // a three-byte character cut after 1 ...
      {"a\xe6\x97\xa5", 3, "a"},        // ... and after 2 of its bytes
      {"\xf0\x9f\x98\x80z", 3, ""},     // a four-byte character cut after 3
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80"},
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},  // lone continuation bytes are characters
      {"a\xff\x80", 2, "a\xff"},              // so is an invalid lead
      {"ab\xc3(", 3, "ab\xc3"},               // a lead that starts nothing valid
      {"\xe6\x97\xa5", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Prefix(c.in, c.limit), c.prefix) << quote(c.in) << " " << c.limit;
    EXPECT_EQ(shortenText(c.in, c.limit), c.in.size() <= c.limit ? c.in : c.prefix + "...")
        << quote(c.in) << " " << c.limit;
  }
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
