#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace grimtally {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  // The one-shot form fails only when OpenSSL cannot allocate; a wrong digest would be worse.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    std::abort();
  return out;
}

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

}  // namespace grimtally
