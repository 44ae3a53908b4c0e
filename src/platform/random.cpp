/*
 * Draws bytes through fillRandom and spells each as two digits, high half first, so 0x3f gives
 * "3f"; a failed draw returns its error.
 */
#include "platform/random.h"

#include <vector>

namespace grimtally {

Result<std::string> randomHex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (auto st = fillRandom(bytes.data(), n); !st) return fail(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0x0f]);
  }
  return s;
}

}  // namespace grimtally
