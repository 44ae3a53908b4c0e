/*
 * Writes digest bytes as lower-case hexadecimal; the whole-digest form is the prefix form asked
 * for 32 bytes.
 */
#include "platform/sha256.h"

namespace grimtally {

std::string hexPrefix(const Sha256Digest& d, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (n > d.size()) n = d.size();
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0xaf gives "a", then "f".
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 0x0f];
  }
  return s;
}

std::string sha256Hex(std::string_view bytes) { return hexPrefix(sha256(bytes), 32); }

}  // namespace grimtally
