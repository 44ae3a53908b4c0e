#pragma once
// SHA-256 with the CPU's SHA instructions where present: OpenSSL's EVP interface
// (sha256_posix.cpp) or Windows' CNG (sha256_windows.cpp).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace grimtally {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);
// Lower-case hexadecimal of the first `n` bytes of `d` (n <= 32).
std::string hexPrefix(const Sha256Digest& d, std::size_t n);
// HMAC-SHA-256 (RFC 2104) of `message` under `key`.
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// SHA-256 over bytes fed in pieces, such as a whole file through one small buffer.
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
