// The Linux form: one inotify instance, one watch per folder, and an eventfd that wakes the
// waiting thread when its context ends.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/file_watch.h"
#include "platform/paths.h"

namespace grimtally {

namespace {

// A close after writing ends an in-place rewrite; a rename into place ends a save through a
// temporary file. Writes in between are left out: the cycle they would start could only
// wait for the writer to finish.
constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;

// The wake-up descriptor outlives the watch while a context's callback may still use it.
struct Wake {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
  }
};

int pollTimeoutMs(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just before its time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

}  // namespace

struct FileWatch::Impl {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int initErr = fd < 0 ? errno : 0;
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();

  std::mutex mu;
  // Guarded by mu. A watched file's name in its folder leads to its path as given; one folder
  // (and so one name) may have been given under two spellings.
  using Names = std::map<std::string, std::set<std::string>>;
  std::map<std::string, int> folders;
  std::map<int, Names> namesByWd;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Adds the watched files the events in `buf` name; forgets folders the system dropped.
  void addWatched(const char* buf, ssize_t len, std::set<std::string>& changed) {
    std::lock_guard lock(mu);
    for (ssize_t at = 0; at < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: any watched file may have been saved.
        for (const auto& [wd, names] : namesByWd) {
          for (const auto& [name, paths] : names) changed.insert(paths.begin(), paths.end());
        }
        continue;
      }
      auto it = namesByWd.find(ev->wd);
      if (it == namesByWd.end()) continue;
      if (ev->mask & IN_IGNORED) {
        // The folder was removed or unmounted; the next watchFiles adds it again if it is back.
        std::erase_if(folders, [&](const auto& f) { return f.second == ev->wd; });
        namesByWd.erase(it);
        continue;
      }
      if (ev->len == 0) continue;
      if (auto name = it->second.find(ev->name); name != it->second.end())
        changed.insert(name->second.begin(), name->second.end());
    }
  }
};

FileWatch::FileWatch() : impl_(std::make_unique<Impl>()) {}
FileWatch::~FileWatch() = default;

std::vector<UnwatchedFolder> FileWatch::watchFiles(const std::vector<std::string>& files) {
  std::map<std::string, Impl::Names> wanted;
  for (const std::string& f : files) wanted[posixpath::dir(f)][posixpath::base(f)].insert(f);

  std::vector<UnwatchedFolder> unwatched;
  const int setupErr = impl_->fd < 0 ? impl_->initErr : impl_->wake->fd < 0 ? EMFILE : 0;
  std::lock_guard lock(impl_->mu);
  std::map<std::string, int> folders;
  std::map<int, Impl::Names> names;
  for (const auto& [folder, fileNames] : wanted) {
    // Adding a folder watched already only gives its watch back; it also follows a folder
    // that was replaced since the last call.
    const int wd = setupErr ? -1 : inotify_add_watch(impl_->fd, folder.c_str(), kEvents);
    if (wd < 0) {
      unwatched.push_back({folder, std::strerror(setupErr ? setupErr : errno)});
      continue;
    }
    folders[folder] = wd;
    for (const auto& [name, paths] : fileNames) names[wd][name].insert(paths.begin(), paths.end());
  }
  for (const auto& [folder, wd] : impl_->folders) {
    if (!names.contains(wd)) (void)inotify_rm_watch(impl_->fd, wd);
  }
  impl_->folders = std::move(folders);
  impl_->namesByWd = std::move(names);
  return unwatched;
}

std::vector<std::string> FileWatch::waitForChange(const Context& ctx, Clock::time_point until) {
  std::shared_ptr<Wake> wake = impl_->wake;
  if (wake->fd < 0) {
    // Nothing can wake a wait on descriptors: wait on the context alone.
    while (!ctx.done() && Clock::now() < until) {
      const auto left = std::min<Clock::duration>(until - Clock::now(), std::chrono::hours(1));
      (void)ctx.sleepFor(left);
    }
    return {};
  }
  OnDoneGuard wakeOnDone(ctx, [wake] { wake->signal(); });
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    if (ctx.done()) return {};
    pollfd fds[2] = {{wake->fd, POLLIN, 0}, {impl_->fd, POLLIN, 0}};
    const nfds_t count = impl_->fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, pollTimeoutMs(until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (ready == 0) return {};
    if (fds[0].revents & POLLIN) wake->drain();
    if (count < 2 || !(fds[1].revents & POLLIN)) continue;
    std::set<std::string> changed;
    for (;;) {
      const ssize_t n = ::read(impl_->fd, buf, sizeof buf);
      if (n <= 0) break;  // EAGAIN: all events read
      impl_->addWatched(buf, n, changed);
    }
    if (!changed.empty()) return {changed.begin(), changed.end()};
  }
}

}  // namespace grimtally
