// The form for systems without a folder watch here (macOS): every folder is reported as not
// watchable, so the program says so once and relies on its poll.
#include <algorithm>
#include <set>

#include "platform/file_watch.h"
#include "platform/paths.h"

namespace grimtally {

struct FileWatch::Impl {};

FileWatch::FileWatch() : impl_(std::make_unique<Impl>()) {}
FileWatch::~FileWatch() = default;

std::vector<UnwatchedFolder> FileWatch::watchFiles(const std::vector<std::string>& files) {
  std::set<std::string> folders;
  for (const std::string& f : files) folders.insert(posixpath::dir(f));
  std::vector<UnwatchedFolder> out;
  for (const std::string& folder : folders) {
    out.push_back({folder, "folder watching is not available on this system"});
  }
  return out;
}

std::vector<std::string> FileWatch::waitForChange(const Context& ctx, Clock::time_point until) {
  while (!ctx.done() && Clock::now() < until) {
    const auto left = std::min<Clock::duration>(until - Clock::now(), std::chrono::hours(1));
    (void)ctx.sleepFor(left);
  }
  return {};
}

}  // namespace grimtally
