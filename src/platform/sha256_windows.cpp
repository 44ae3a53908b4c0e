// SHA-256 through Windows' CNG (BCrypt), which uses the CPU's SHA instructions where present.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdlib>

#include "platform/sha256.h"

namespace grimtally {

namespace {

BCRYPT_ALG_HANDLE algorithm() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_HASH_REUSABLE_FLAG) < 0)
      a = nullptr;
    return a;
  }();
  return alg;
}

}  // namespace

Sha256Stream::Sha256Stream() {
  BCRYPT_HASH_HANDLE h = nullptr;
  // These fail only when the system cannot allocate; a wrong digest would be worse.
  if (!algorithm() ||
      BCryptCreateHash(algorithm(), &h, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG) < 0)
    std::abort();
  handle_ = h;
}

Sha256Stream::~Sha256Stream() { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(handle_)); }

void Sha256Stream::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(handle_),
                       reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0) < 0)
      std::abort();
    bytes.remove_prefix(n);
  }
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  // A reusable hash starts over once finished.
  if (BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(handle_), out.data(),
                       static_cast<ULONG>(out.size()), 0) < 0)
    std::abort();
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  // One reusable hash a thread: the delta sync hashes every record, and making a hash
  // object for each short input costs more than hashing it.
  thread_local Sha256Stream s;
  s.update(bytes);
  return s.finish();
}

}  // namespace grimtally
