/*
 * Checks that an Error keeps its kind, status and position while wrap() adds text around it, and
 * that positionIn turns a byte offset into a line and a column. Both functions are run over tables
 * of small cases.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace grimtally {
namespace {

// When the format holds the marker twice, the last one is replaced. A format without it, even an
// empty one, is joined to the inner text with ": ".
TEST(Error, WrapPutsTheInnerTextWhereTheFormatSays) {
  const Error inner("inner text", ErrorKind::NonRetryable, 403);
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"sync G (A) batch 2/3 failed: %w", "sync G (A) batch 2/3 failed: inner text"},
      {"%w: unclosed table", "inner text: unclosed table"},
      {"%w", "inner text"},
      {"load CA file", "load CA file: inner text"},  // no marker: the text is still kept
      {"", ": inner text"},
      // Outside text in a prefix (a guild's name) is not taken for the marker.
      {"sync 100%w (A) batch 1/1 failed: %w", "sync 100%w (A) batch 1/1 failed: inner text"},
      {"%w: unexpected token near byte 7", "inner text: unexpected token near byte 7"},
  };
  for (const Case& c : cases) {
    const Error e = inner.wrap(c.format);
    EXPECT_EQ(e.text(), c.want) << c.format;
    EXPECT_EQ(e.kind(), ErrorKind::NonRetryable) << c.format;
    EXPECT_EQ(e.status(), 403) << c.format;
  }
}

TEST(Error, IdentityAndPositionSurviveWrapping) {
  Error e = Error("incomplete", ErrorKind::Incomplete).at({12, 3, 4});
  for (int i = 0; i < 3; ++i) e = e.wrap("context: %w");
  EXPECT_TRUE(isIncomplete(e));
  EXPECT_EQ(e.text(), "context: context: context: incomplete");
  ASSERT_TRUE(e.position().has_value());
  EXPECT_EQ(*e.position(), (TextPosition{12, 3, 4}));
  EXPECT_FALSE(Error("plain").position().has_value());
}

TEST(Error, PositionInCountsLinesAndBytes) {
  const std::string text = "ab\ncd\r\n\nxyz";
  struct Case {
    std::int64_t offset;
    TextPosition want;
  } cases[] = {
      {0, {0, 1, 1}}, {2, {2, 1, 3}},   {3, {3, 2, 1}},   {5, {5, 2, 3}},   {7, {7, 3, 1}},
      {8, {8, 4, 1}}, {10, {10, 4, 3}}, {11, {11, 4, 4}}, {99, {11, 4, 4}}, {-5, {0, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(positionIn(text, c.offset), c.want) << c.offset;
  EXPECT_EQ(positionIn("", 0), (TextPosition{0, 1, 1}));
}

}  // namespace
}  // namespace grimtally
