#pragma once
// SHA-256 of a whole file read in pieces through one small buffer, so checking an
// unchanged file costs no allocation of its size.
#include <string>

#include "base/error.h"

namespace grimtally {

// 64 lower-case hexadecimal characters; errors read "<op> <path>: <reason>".
Result<std::string> sha256FileHex(const std::string& path);
// Reads the file the same way without the digest, so it fails exactly where hashing would.
Status readFileThrough(const std::string& path);

}  // namespace grimtally
