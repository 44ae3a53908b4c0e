#include "watcher/save_watch.h"

#include <algorithm>

namespace grimtally {

SaveWatch::SaveWatch(const Context& ctx, std::function<void()> onSave)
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
    if (!watch_.waitForChange(ctx_, Clock::time_point::max())) continue;
    // A save may be several writes (or several files of one account): one cycle covers them.
    const auto latest = Clock::now() + kLongest;
    while (Clock::now() < latest &&
           watch_.waitForChange(ctx_, std::min(latest, Clock::now() + kQuiet))) {
    }
    if (ctx_.done()) return;
    onSave_();
  }
}

}  // namespace grimtally
