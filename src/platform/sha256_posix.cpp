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

// As above, a failure here means OpenSSL could not allocate.
Sha256Stream::Sha256Stream() : handle_(EVP_MD_CTX_new()) {
  if (handle_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(handle_), EVP_sha256(), nullptr) != 1)
    std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(handle_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(handle_), bytes.data(), bytes.size()) != 1)
    std::abort();
}

Sha256Digest Sha256Stream::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(handle_);
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
    std::abort();
  return out;
}

}  // namespace grimtally
