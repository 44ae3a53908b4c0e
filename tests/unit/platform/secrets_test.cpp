// HMAC-SHA-256 against RFC 4231's vectors, and random bytes from the system's source.
#include <gtest/gtest.h>

#include <string>

#include "platform/random.h"
#include "platform/sha256.h"

namespace grimtally {
namespace {

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexPrefix(hmacSha256(c.key, c.data), 32), c.mac) << c.data;
  }
}

TEST(RandomHex, LengthAlphabetAndNoRepeat) {
  auto a = randomHex(32);
  auto b = randomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  auto big = randomHex(1000);  // beyond one getentropy call
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 2000u);
  EXPECT_NE(big->substr(1000), std::string(1000, '0'));
}

}  // namespace
}  // namespace grimtally
