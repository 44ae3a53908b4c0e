// The Windows form: ReadDirectoryChangesW on each folder, every folder's reads completing on
// one I/O completion port, which the waiting thread blocks on and a context's end posts to.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_watch.h"
#include "platform/paths.h"
#include "platform/wide.h"

namespace grimtally {

namespace {

constexpr DWORD kNotify =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr ULONG_PTR kWakeKey = 0;

// File names compare as the file system compares them: without regard to case.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// One watched folder. Its buffer and OVERLAPPED belong to the system while a read is
// pending, so a folder that is no longer wanted lives on until its cancelled read completes.
struct Folder {
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  alignas(DWORD) std::byte buf[32 * 1024];
  std::vector<std::wstring> names;
  std::vector<std::string> paths;  // each name's file as watchFiles was given it
  bool pending = false;

  ~Folder() {
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
  }
  bool read() {
    ov = OVERLAPPED{};
    pending = ReadDirectoryChangesW(dir, buf, sizeof buf, FALSE, kNotify, nullptr, &ov, nullptr);
    return pending;
  }
  // Adds the watched files the completed read of `bytes` names; none means the system's own
  // buffer overflowed and changes were lost, so any of them may have been saved.
  void addWatched(DWORD bytes, std::vector<std::string>& changed) const {
    if (bytes == 0) {
      changed.insert(changed.end(), paths.begin(), paths.end());
      return;
    }
    for (DWORD at = 0; at < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + at);
      const bool writes = info->Action == FILE_ACTION_ADDED ||
                          info->Action == FILE_ACTION_MODIFIED ||
                          info->Action == FILE_ACTION_RENAMED_NEW_NAME;
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      for (std::size_t i = 0; writes && i < names.size(); ++i) {
        if (sameName(names[i], name) &&
            std::find(changed.begin(), changed.end(), paths[i]) == changed.end()) {
          changed.push_back(paths[i]);
        }
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
};

// The port outlives the watch while a context's callback may still post to it.
struct Port {
  HANDLE h = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  DWORD err = h ? 0 : GetLastError();
  ~Port() {
    if (h) CloseHandle(h);
  }
};

DWORD waitMs(Clock::time_point until) {
  if (until == Clock::time_point::max()) return INFINITE;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<std::int64_t>(ms, INFINITE - 1));
}

}  // namespace

struct FileWatch::Impl {
  std::shared_ptr<Port> port = std::make_shared<Port>();
  std::mutex mu;
  std::map<std::wstring, std::unique_ptr<Folder>> folders;  // guarded by mu
  std::vector<std::unique_ptr<Folder>> retired;             // guarded by mu; reads cancelled

  ~Impl() {
    // Closing the handles ends their reads; the memory must outlast those completions.
    std::lock_guard lock(mu);
    for (auto& [path, f] : folders) retire(std::move(f));
    folders.clear();
    while (std::any_of(retired.begin(), retired.end(), [](const auto& f) { return f->pending; })) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      if (!GetQueuedCompletionStatus(port->h, &bytes, &key, &ov, 1000) && !ov) break;
      if (key != kWakeKey) reinterpret_cast<Folder*>(key)->pending = false;
    }
    if (std::any_of(retired.begin(), retired.end(), [](const auto& f) { return f->pending; })) {
      // A read that never completed still owns its buffer: leaking it is the safe end.
      for (auto& f : retired) {
        if (f->pending) (void)f.release();
      }
    }
  }

  void retire(std::unique_ptr<Folder> f) {
    if (f->pending) CancelIoEx(f->dir, &f->ov);
    CloseHandle(f->dir);
    f->dir = INVALID_HANDLE_VALUE;
    if (f->pending) retired.push_back(std::move(f));
  }

  // Opens `folder` on the port and starts its first read; the system's reason when it cannot.
  std::optional<std::string> open(const std::string& folder, std::unique_ptr<Folder>& out) {
    if (!port->h) return windowsErrorText(port->err);
    auto f = std::make_unique<Folder>();
    f->dir = CreateFileW(widenPath(folder).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (f->dir == INVALID_HANDLE_VALUE) return windowsErrorText(GetLastError());
    if (!CreateIoCompletionPort(f->dir, port->h, reinterpret_cast<ULONG_PTR>(f.get()), 0)) {
      return windowsErrorText(GetLastError());
    }
    // A network share that cannot report changes fails here.
    if (!f->read()) return windowsErrorText(GetLastError());
    out = std::move(f);
    return std::nullopt;
  }
};

FileWatch::FileWatch() : impl_(std::make_unique<Impl>()) {}
FileWatch::~FileWatch() = default;

std::vector<UnwatchedFolder> FileWatch::watchFiles(const std::vector<std::string>& files) {
  std::map<std::string, std::vector<std::string>> wanted;
  for (const std::string& f : files) wanted[winpath::dir(f)].push_back(f);

  std::vector<UnwatchedFolder> unwatched;
  std::lock_guard lock(impl_->mu);
  std::map<std::wstring, std::unique_ptr<Folder>> kept;
  for (auto& [folder, paths] : wanted) {
    std::wstring key = widen(folder);
    CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
    std::unique_ptr<Folder> f;
    if (auto it = impl_->folders.find(key); it != impl_->folders.end()) {
      f = std::move(it->second);
      impl_->folders.erase(it);
    } else if (auto reason = impl_->open(folder, f)) {
      unwatched.push_back({folder, *reason});
      continue;
    }
    f->names.clear();
    for (const std::string& p : paths) f->names.push_back(widen(winpath::base(p)));
    f->paths = std::move(paths);
    kept[key] = std::move(f);
  }
  for (auto& [key, f] : impl_->folders) impl_->retire(std::move(f));
  impl_->folders = std::move(kept);
  return unwatched;
}

std::vector<std::string> FileWatch::waitForChange(const Context& ctx, Clock::time_point until) {
  std::shared_ptr<Port> port = impl_->port;
  if (!port->h) {
    while (!ctx.done() && Clock::now() < until) {
      const auto left = std::min<Clock::duration>(until - Clock::now(), std::chrono::hours(1));
      (void)ctx.sleepFor(left);
    }
    return {};
  }
  OnDoneGuard wake(ctx, [port] { PostQueuedCompletionStatus(port->h, 0, kWakeKey, nullptr); });
  for (;;) {
    if (ctx.done()) return {};
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port->h, &bytes, &key, &ov, waitMs(until));
    if (!ok && !ov) {
      if (GetLastError() == WAIT_TIMEOUT) return {};
      continue;
    }
    if (key == kWakeKey) continue;
    auto* folder = reinterpret_cast<Folder*>(key);
    std::lock_guard lock(impl_->mu);
    folder->pending = false;
    auto retired = std::find_if(impl_->retired.begin(), impl_->retired.end(),
                                [&](const auto& f) { return f.get() == folder; });
    if (retired != impl_->retired.end()) {
      impl_->retired.erase(retired);
      continue;
    }
    std::vector<std::string> changed;
    if (ok) folder->addWatched(bytes, changed);
    if (!folder->read()) {
      // The folder went away or cannot be read any more: drop it, so that the next
      // watchFiles opens it again (or reports why it cannot).
      std::erase_if(impl_->folders, [&](const auto& f) { return f.second.get() == folder; });
    }
    if (!changed.empty()) return changed;
  }
}

}  // namespace grimtally
