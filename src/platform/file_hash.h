#pragma once
// SHA-256 of a whole file read in pieces through one small buffer, so checking an
// unchanged file costs no allocation of its size.
#include <string>

#include "base/error.h"

namespace grimtally {

// 64 lower-case hexadecimal characters; errors read "<op> <path>: <reason>".
Result<std::string> sha256FileHex(const std::string& path);
// Opens the file and reads its first piece, failing with hashing's texts where a file cannot
// be read at all (missing, no permission, a folder); the rest is left for a later whole read.
Status checkFileReadable(const std::string& path);

}  // namespace grimtally
