#pragma once
// SHA-256 over OpenSSL's EVP interface (hardware-accelerated where the CPU has it).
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

}  // namespace grimtally
