#pragma once
// The file system as the program uses it. Errors read "<op> <path>: <reason>". On Windows a
// file another program holds without sharing it, or has locked a range of, fails to open or to
// read with an error of kind FileBusy (isFileBusy): the game is still saving it.
// fs.cpp holds what every platform shares (whole reads with a limit, the atomic writer);
// fs_posix.cpp and fs_windows.cpp hold the pieces below that talk to the OS.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/memory.h"

namespace grimtally {

// One look at a file. Size, time and identity together tell whether it is still the same.
struct FileInfo {
  std::int64_t size = 0;
  std::int64_t modTimeNs = 0;  // nanoseconds since the Unix epoch, full resolution
  // When the file or its information last changed (st_ctime; ChangeTime on Windows), in the
  // same unit. No writer can set it back, as one can the modification time; 0 where the file
  // system keeps none.
  std::int64_t changeTimeNs = 0;
  bool isDir = false;
  bool isRegular = false;
  std::uint64_t device = 0;     // device number; the volume serial number on Windows
  std::uint64_t fileIndex = 0;  // inode number; the file index on Windows
};

// Follows symbolic links.
Result<FileInfo> statFile(const std::string& path);

// A regular file open for reading. Opening never waits (on a FIFO, a device) and refuses
// anything that is not a regular file: "open <path>: not a regular file".
class InputFile {
 public:
  static Result<InputFile> open(const std::string& path);
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&& o) noexcept;
  ~InputFile();

  const FileInfo& info() const { return info_; }  // of the file opened, not of its path now
  // Up to `n` bytes into `into`; 0 at the end of the file.
  Result<std::size_t> read(char* into, std::size_t n);

 private:
  InputFile(std::intptr_t handle, std::string path, FileInfo info);
  void close() noexcept;

  std::intptr_t handle_ = -1;
  std::string path_;
  FileInfo info_;
};

// The whole of a regular file in memory of its own, so later changes to the file do not
// reach it. More than `maxBytes` is refused: "read <path>: file larger than N bytes".
Result<LargeBuffer> readFile(const std::string& path, std::size_t maxBytes);
// SHA-256 of a whole file as 64 lower-case hexadecimal characters, read in pieces through one
// small buffer, so checking an unchanged file costs no memory of its size. Fails as readFile.
Result<std::string> sha256FileHex(const std::string& path, std::size_t maxBytes);
// Fails where readFile would fail at its start (missing, no permission, a folder, too large);
// reads no more than a first piece.
Status checkFileReadable(const std::string& path, std::size_t maxBytes);

// Creates the directory and every missing parent; an existing directory is success.
Status mkdirAll(const std::string& path, unsigned perm);
// Removes a file, or an empty directory.
Status removeFile(const std::string& path);

// The only way a persisted file is written: a temporary ".tmp-<number>" beside the target,
// flushed, given `perm`, renamed over the target, then the folder flushed. A reader sees the
// old whole content or the new. A failure before the rename leaves the target as it was; one
// in flushing the folder after it is returned with the new content in place.
Status writeFileAtomic(const std::string& path, std::string_view bytes, unsigned perm);
// Removes the temporaries writeFileAtomic left in `dir` when its process died, judged by no
// write having touched them for `idle`; every other file is left alone.
void removeStaleTempFiles(const std::string& dir, std::chrono::seconds idle);

// The pieces writeFileAtomic is made of.
struct TempFile {
  std::intptr_t handle = -1;
  std::string path;
};
// Creates `<dir>/<prefix><random number>` exclusively; a name that exists already is
// retried with a new number.
Result<TempFile> createTempFile(const std::string& dir, std::string_view prefix);
Status writeAll(TempFile& f, std::string_view bytes);
Status syncToDisk(TempFile& f);  // flush to stable storage
Status closeFile(TempFile& f);   // handle is -1 afterwards, whatever the outcome
Status chmodPath(const std::string& path, unsigned perm);
// Renames `from` to `to`, replacing a file already at `to`. On Windows a file another program
// holds for a moment (an antivirus scan, the indexer) is tried again for about half a second.
Status renameReplace(const std::string& from, const std::string& to);
// Renames `from` to `to` only when nothing is at `to`; an error names `to` otherwise.
Status renameNoReplace(const std::string& from, const std::string& to);
// Flushes a folder's entries (a rename in it) to stable storage; success where the platform
// or the file system offers no such flush.
Status syncDir(const std::string& dir);

// Whether the volume of an absolute path can be looked at without a wait: on Windows false for
// a drive letter with no drive behind it, and for a network drive that did not answer a look
// within a moment (looked at again, on a thread of its own, a minute later), so probing D: to G:
// every cycle never waits on a disconnected share. True for every other path, and elsewhere.
bool volumeAnswers(const std::string& path);

// Unset and empty read the same.
std::string getEnv(const std::string& name);
// $HOME, then the password database; %USERPROFILE% on Windows.
Result<std::string> homeDir();

}  // namespace grimtally
