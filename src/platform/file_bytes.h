#pragma once
// A whole file's bytes for one task, read-only. A large regular file is not copied: its
// bytes are the page cache's own pages mapped in, which spares the copy and the fresh memory
// that reading tens of megabytes into a buffer costs.
//
// Mapped bytes can change under their reader while another program rewrites the file. If the
// file shrinks, the pages past its new end read as zeros instead of stopping the process with
// SIGBUS. A caller that needs one version of the file compares its look (statFile) before
// mapping and after it is done with the bytes.
//
// This is the POSIX form. A Windows form must read instead of map: there a file with a mapped
// view cannot be cut short, so the game's own save would fail.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/memory.h"

namespace grimtally {

class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(LargeBuffer read) : read_(std::move(read)) {}
  FileBytes(FileBytes&& o) noexcept;
  FileBytes& operator=(FileBytes&& o) noexcept;
  ~FileBytes();

  std::string_view view() const {
    return mapped_ ? std::string_view(mapped_, mappedSize_) : read_.view();
  }
  operator std::string_view() const { return view(); }
  bool isMapped() const { return mapped_ != nullptr; }

 private:
  friend Result<FileBytes> readFileBytes(const std::string& path);
  void unmap() noexcept;

  LargeBuffer read_;
  const char* mapped_ = nullptr;
  std::size_t mappedSize_ = 0;
};

// Errors read "<op> <path>: <reason>", as readFile's do. Small files, files that are not
// regular (such as /proc's) and any file the system will not map are read into memory.
Result<FileBytes> readFileBytes(const std::string& path);

}  // namespace grimtally
