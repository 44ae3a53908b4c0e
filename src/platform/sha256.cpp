/*
 * Builds hexadecimal text and a keyed digest on top of the plain hash and the stream. Both hex
 * forms share one routine, which caps the length at the digest's size.
 */
#include "platform/sha256.h"

#include <algorithm>

namespace grimtally {

std::string hexPrefix(const Sha256Digest& d, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (n > d.size()) n = d.size();
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 0x0f];
  }
  return s;
}

std::string sha256Hex(std::string_view bytes) { return hexPrefix(sha256(bytes), 32); }

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  std::string k(kBlock, '\0');
  // A 65-byte key is replaced by its 32-byte digest, while a 64-byte key is used whole; shorter
  // ones keep zero padding.
  if (key.size() > kBlock) {
    const Sha256Digest d = sha256(key);
    std::copy(d.begin(), d.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Sha256Stream s;
  s.update(inner);
  s.update(message);
  const Sha256Digest in = s.finish();
  // finish() restarted the stream, so it can be reused for the outer hash.
  s.update(outer);
  s.update(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  return s.finish();
}

}  // namespace grimtally
