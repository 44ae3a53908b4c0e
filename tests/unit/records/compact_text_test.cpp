// CompactText keeps short texts inside itself and long ones on the heap; every way of
// making, copying and moving one must give back the same bytes, across that boundary.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "records/records.h"

namespace grimtally {
namespace {

template <typename T>
class CompactTextTest : public ::testing::Test {};

using Sizes = ::testing::Types<CompactText<16>, CompactText<32>>;
TYPED_TEST_SUITE(CompactTextTest, Sizes);

// Lengths around the inline limit (one byte less than the object), and texts with
// zero bytes and multi-byte characters, which are kept byte for byte.
std::vector<std::string> samples(std::size_t size) {
  std::vector<std::string> out = {"", "a", std::string("z\0y", 3), "\xC3\x89tienne"};
  for (std::size_t n : {size - 2, size - 1, size, size + 1, std::size_t{300}})
    out.push_back(std::string(n, 'x'));
  out.back()[150] = '\0';
  return out;
}

TYPED_TEST(CompactTextTest, KeepsEveryTextByteForByte) {
  for (const std::string& s : samples(sizeof(TypeParam))) {
    const TypeParam t(s);
    EXPECT_EQ(std::string_view(t), s) << s.size();
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.empty(), s.empty());
    EXPECT_TRUE(t == s);
    EXPECT_FALSE(t == s + "!");
  }
}

TYPED_TEST(CompactTextTest, CopiesAndMovesLeaveIndependentTexts) {
  const std::vector<std::string> all = samples(sizeof(TypeParam));
  for (const std::string& s : all) {
    for (const std::string& other : all) {
      TypeParam source(s);
      TypeParam copy(source);
      EXPECT_EQ(std::string_view(copy), s);

      TypeParam assigned(other);
      assigned = source;
      EXPECT_EQ(std::string_view(assigned), s);
      EXPECT_EQ(std::string_view(source), s);  // a copy leaves its source as it was

      TypeParam moved(std::move(copy));
      EXPECT_EQ(std::string_view(moved), s);
      EXPECT_TRUE(
          copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined

      TypeParam target(other);
      target = std::move(moved);
      EXPECT_EQ(std::string_view(target), s);
      EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

      target = std::string_view(other);
      EXPECT_EQ(std::string_view(target), other);
      EXPECT_EQ(std::string_view(assigned), s);
    }
  }
}

TYPED_TEST(CompactTextTest, SelfAssignmentKeepsTheText) {
  for (const std::string& s : samples(sizeof(TypeParam))) {
    TypeParam t(s);
    TypeParam& same = t;
    t = same;
    EXPECT_EQ(std::string_view(t), s);
    t = std::move(same);
    EXPECT_EQ(std::string_view(t), s);
  }
}

}  // namespace
}  // namespace grimtally
