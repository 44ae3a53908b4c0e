#pragma once
// Tells at once when one of a few files is written or replaced, by watching the folders that
// hold them, so that a save which renames a new file over the old one is seen too. One form
// per platform: inotify (Linux), ReadDirectoryChangesW (Windows), and elsewhere a form in
// which every folder is reported as not watchable.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace grimtally {

// A folder the system will not watch, and the system's reason.
struct UnwatchedFolder {
  std::string folder;
  std::string reason;
};

class FileWatch {
 public:
  FileWatch();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches exactly these files from now on, each through its folder; any thread may call it
  // while another waits. Gives the folders that cannot be watched, at every call.
  std::vector<UnwatchedFolder> watchFiles(const std::vector<std::string>& files);
  // Waits until a watched file is written, created or renamed into place, `until` passes or
  // the context ends. Gives the files changed, each as watchFiles was given it (every watched
  // file when the system lost events), or none. One thread waits at a time.
  std::vector<std::string> waitForChange(const Context& ctx, Clock::time_point until);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace grimtally
