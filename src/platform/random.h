#pragma once
// Secrets: bytes from the system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows), never from a seeded generator.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace grimtally {

Status fillRandom(std::uint8_t* out, std::size_t n);
// `n` random bytes as 2n lower-case hexadecimal characters.
Result<std::string> randomHex(std::size_t n);

}  // namespace grimtally
