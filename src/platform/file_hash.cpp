#include "platform/file_hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "platform/sha256.h"

namespace grimtally {

Result<std::string> sha256FileHex(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(cat("open ", path, ": ", std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: cannot start a digest");
  // Large enough that the read calls cost little, small enough to stay in the cache.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(md.get(), buf.data(), n) != 1) return fail("sha256: digest update failed");
    if (n < buf.size()) {
      if (std::ferror(f.get())) return fail(cat("read ", path, ": ", std::strerror(errno)));
      break;
    }
  }
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out.data(), &len) != 1 || len != out.size()) {
    return fail("sha256: digest final failed");
  }
  return hexPrefix(out, out.size());
}

}  // namespace grimtally
