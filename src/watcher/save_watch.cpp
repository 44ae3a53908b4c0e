/*
 * A single thread waits without a deadline for a first change, gathers further ones until a quiet
 * gap or the overall limit ends the burst, and passes the merged file names to the callback.
 */
#include "watcher/save_watch.h"

#include <algorithm>

namespace grimtally {

SaveWatch::SaveWatch(const Context& ctx, OnSave onSave)
    : ctx_(Context::withCancel(ctx)), onSave_(std::move(onSave)), thread_([this] { run(); }) {}

SaveWatch::~SaveWatch() {
  ctx_.cancel();
  thread_.join();
}

std::vector<UnwatchedFolder> SaveWatch::follow(const std::vector<std::string>& files) {
  return watch_.watchFiles(files);
}

void SaveWatch::run() {
  while (!ctx_.done()) {
    std::vector<std::string> changed = watch_.waitForChange(ctx_, Clock::time_point::max());
    if (changed.empty()) continue;
    // A save may be several writes (or several files of one account): one cycle covers them.
    const auto latest = Clock::now() + kLongest;
    while (Clock::now() < latest) {
      // Writes every 60 ms keep this loop going until one second has passed; a 100 ms gap ends it
      // sooner.
      std::vector<std::string> more =
          watch_.waitForChange(ctx_, std::min(latest, Clock::now() + kQuiet));
      if (more.empty()) break;
      for (std::string& f : more) {
        if (std::find(changed.begin(), changed.end(), f) == changed.end())
          changed.push_back(std::move(f));
      }
    }
    if (ctx_.done()) return;
    onSave_(changed);
  }
}

}  // namespace grimtally
