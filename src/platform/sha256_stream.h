#pragma once
// SHA-256 over data fed in pieces (a whole file through one small buffer). Windows form
// only: the POSIX form hashes files through OpenSSL directly.
#include <string_view>

#include "platform/sha256.h"

namespace grimtally {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the stream then starts over.
  Sha256Digest finish();

 private:
  void* handle_ = nullptr;
};

}  // namespace grimtally
