// Windows reads a file instead of mapping it: a file with a mapped view cannot be cut
// short or replaced, so the game's own save would fail while the companion held it.
#include <utility>

#include "platform/file_bytes.h"
#include "platform/fs.h"

namespace grimtally {

FileBytes::FileBytes(FileBytes&& o) noexcept
    : read_(std::move(o.read_)),
      mapped_(std::exchange(o.mapped_, nullptr)),
      mappedSize_(std::exchange(o.mappedSize_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  if (this != &o) {
    read_ = std::move(o.read_);
    mapped_ = std::exchange(o.mapped_, nullptr);
    mappedSize_ = std::exchange(o.mappedSize_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() = default;

void FileBytes::unmap() noexcept {}

Result<FileBytes> readFileBytes(const std::string& path) {
  auto read = readFileLarge(path);
  if (!read) return fail(read.error());
  return FileBytes(std::move(*read));
}

}  // namespace grimtally
