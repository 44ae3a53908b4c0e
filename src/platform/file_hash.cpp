/*
 * Hashes a file through OpenSSL's EVP digest one buffer at a time, and probes whether a file can
 * be read at all. Both jobs open the file through the same helper and word read errors alike, so a
 * probe fails with the text that hashing would give. While hashing, a failed digest update ends
 * the read loop early.
 */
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

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

Result<File> openForReading(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(cat("open ", path, ": ", std::strerror(errno)));
  return f;
}

// Call it straight after the failed read, while errno still holds that read's reason.
Error readError(const std::string& path) {
  return Error(cat("read ", path, ": ", std::strerror(errno)));
}

// Feeds the file to `piece` one buffer at a time; open and read failures read as documented.
template <typename Piece>
Status eachPiece(const std::string& path, Piece piece) {
  auto f = openForReading(path);
  if (!f) return fail(f.error());
  // Large enough that the read calls cost little, small enough to stay in the cache.
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f->get());
    if (n > 0) {
      if (auto st = piece(buf.data(), n); !st) return st;
    }
    // A short count means end of file or an error, and only ferror tells which. A file of exactly
    // 1 MiB fills the first read, then ends on a second read of 0 bytes, which never reaches
    // `piece`.
    if (n < buf.size()) {
      if (std::ferror(f->get())) return fail(readError(path));
      return {};
    }
  }
}

}  // namespace

Result<std::string> sha256FileHex(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return fail("sha256: cannot start a digest");
  auto read = eachPiece(path, [&](const unsigned char* data, std::size_t n) -> Status {
    if (EVP_DigestUpdate(md.get(), data, n) != 1) return fail("sha256: digest update failed");
    return {};
  });
  if (!read) return fail(read.error());
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out.data(), &len) != 1 || len != out.size()) {
    return fail("sha256: digest final failed");
  }
  return hexPrefix(out, out.size());
}

Status checkFileReadable(const std::string& path) {
  auto f = openForReading(path);
  if (!f) return fail(f.error());
  char first[4096];
  // Opening proves too little, since a folder can open and fail only here. A short or empty file
  // passes.
  if (std::fread(first, 1, sizeof first, f->get()) < sizeof first && std::ferror(f->get())) {
    return fail(readError(path));
  }
  return {};
}

}  // namespace grimtally
