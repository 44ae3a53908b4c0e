#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace grimtally {

Sha256Digest sha256(std::string_view bytes) {
  // One context a thread, set up once: the delta sync hashes every record, and making a
  // context for each short input costs more than hashing it.
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ~Ctx() {
      EVP_MD_free(md);
      EVP_MD_CTX_free(ctx);
    }
  };
  thread_local const Ctx c;
  Sha256Digest out{};
  unsigned int len = 0;
  // These fail only when OpenSSL cannot allocate; a wrong digest would be worse.
  if (c.ctx == nullptr || c.md == nullptr || EVP_DigestInit_ex(c.ctx, c.md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, out.data(), &len) != 1 || len != out.size())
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
