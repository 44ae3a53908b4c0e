#pragma once
// Asks for a cycle as soon as the game saves one of the watched files, instead of at the
// next poll; the poll stays as the safety net. A burst of writes asks once.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/file_watch.h"

namespace grimtally {

class SaveWatch {
 public:
  // `onSave` runs on the watch's own thread once writes have paused for `kQuiet`, or at the
  // latest `kLongest` after the first of them, given the files those writes changed.
  using OnSave = std::function<void(const std::vector<std::string>& files)>;
  SaveWatch(const Context& ctx, OnSave onSave);
  ~SaveWatch();  // ends and joins the thread
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;

  // Follows exactly these files from now on; gives the folders that cannot be watched.
  std::vector<UnwatchedFolder> follow(const std::vector<std::string>& files);

  static constexpr std::chrono::milliseconds kQuiet{100};
  static constexpr std::chrono::milliseconds kLongest{1000};

 private:
  void run();

  FileWatch watch_;
  const Context ctx_;  // the given context's child, ended by the destructor
  OnSave onSave_;
  std::thread thread_;
};

}  // namespace grimtally
