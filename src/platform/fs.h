#pragma once
// The file system as the program uses it. Errors read "<op> <path>: <reason>".
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/memory.h"

namespace grimtally {

struct FileInfo {
  std::int64_t size = 0;
  std::int64_t modTimeNs = 0;  // nanoseconds since the Unix epoch, full resolution
  bool isDir = false;
};

Result<std::string> readFile(const std::string& path);
// The same into memory from allocateLarge, so tens of megabytes cost a handful of page
// faults: what readFileBytes falls back to where it does not map a file.
Result<LargeBuffer> readFileLarge(const std::string& path);
Result<FileInfo> statFile(const std::string& path);
// Creates the directory and every missing parent; an existing directory is success.
Status mkdirAll(const std::string& path, unsigned perm);
Status removeFile(const std::string& path);
// Renames `from` to `to`, replacing a file already at `to`.
Status renameReplace(const std::string& from, const std::string& to);
// Renames `from` to `to` only when nothing is at `to`; an error names `to` otherwise.
Status renameNoReplace(const std::string& from, const std::string& to);
Status chmodPath(const std::string& path, unsigned perm);

// A file opened for writing that nobody else has opened: writeFileAtomic's temporary.
struct TempFile {
  int fd = -1;
  std::string path;
};
// Creates `<dir>/<prefix><random number>` exclusively; a name that exists already is
// retried with a new number.
Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix);
Status writeAll(TempFile& f, std::string_view bytes);
Status syncToDisk(TempFile& f);  // flush to stable storage
Status closeFile(TempFile& f);   // fd is -1 afterwards, whatever the outcome

// Unset and empty read the same.
std::string getEnv(const std::string& name);
// $HOME, then the password database.
Result<std::string> homeDir();

// Native path helpers (POSIX separators). joinPath cleans the result: duplicate
// separators and "." / ".." segments are resolved.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string parentDir(std::string_view path);

}  // namespace grimtally
