// The Windows form: ReadDirectoryChangesW on each folder, every folder's reads completing on
// one I/O completion port, which the waiting thread blocks on and a context's end posts to.
// An open folder would keep "Safely remove" of its drive (a game on a USB drive) from going
// ahead: the folder is let go of when the system asks to remove its device, and its files are
// then found by the poll.
#include <windows.h>
// windows.h first: dbt.h needs its types.
#include <dbt.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  HDEVNOTIFY notify = nullptr;  // asks the device window about its drive's removal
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

constexpr wchar_t kDeviceWindowClass[] = L"GrimtallyAutoSyncFolderWatch";
constexpr UINT kForgetNotify = WM_APP + 1;  // wParam: an HDEVNOTIFY to unregister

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
  // Folders let go of for their drive's removal, until it is done or called off: the
  // registration that will tell which, the handle it was made for (closed now), the folder.
  struct Released {
    HDEVNOTIFY notify;
    HANDLE dir;
    std::wstring key;
  };
  std::vector<Released> released;  // guarded by mu
  HWND deviceWindow = nullptr;     // made once, under mu; its thread runs while the watch lives
  std::thread deviceThread;

  ~Impl() {
    if (deviceThread.joinable()) {
      if (deviceWindow) PostMessageW(deviceWindow, WM_CLOSE, 0, 0);
      deviceThread.join();
    }
    // Closing the handles ends their reads; the memory must outlast those completions.
    std::lock_guard lock(mu);
    for (const Released& r : released) {
      if (r.notify) UnregisterDeviceNotification(r.notify);
    }
    released.clear();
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
    if (f->notify) UnregisterDeviceNotification(f->notify);
    f->notify = nullptr;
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
    if (HWND w = ensureDeviceWindow()) {
      DEV_BROADCAST_HANDLE which{};
      which.dbch_size = sizeof which;
      which.dbch_devicetype = DBT_DEVTYP_HANDLE;
      which.dbch_handle = f->dir;
      f->notify = RegisterDeviceNotificationW(w, &which, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    out = std::move(f);
    return std::nullopt;
  }

  // The window the system asks about a drive's removal: message-only, on a thread of its own
  // that sleeps in GetMessage. Called under mu; null when it cannot be made.
  HWND ensureDeviceWindow() {
    if (deviceThread.joinable()) return deviceWindow;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ready) return nullptr;
    deviceThread = std::thread([this, ready] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = onDeviceMessage;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kDeviceWindowClass;
      RegisterClassW(&wc);  // fails harmlessly when another watch registered it
      HWND w = CreateWindowExW(0, kDeviceWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               wc.hInstance, nullptr);
      if (w) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      deviceWindow = w;
      SetEvent(ready);
      MSG m;
      while (w && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    return deviceWindow;
  }

  static LRESULT CALLBACK onDeviceMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
      case WM_DEVICECHANGE: {
        const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lp);
        if (self && hdr && hdr->dbch_devicetype == DBT_DEVTYP_HANDLE) {
          self->onDeviceChange(w, wp, *reinterpret_cast<const DEV_BROADCAST_HANDLE*>(lp));
        }
        return TRUE;  // a removal is never refused
      }
      case kForgetNotify:
        UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(wp));
        return 0;
      case WM_CLOSE:
        DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(w, msg, wp, lp);
    }
  }

  // A removal asked for: the folder's handle is closed at once, and the folder stays unwatched
  // until the removal is done (the next watch opens it again if it is there) or called off.
  void onDeviceChange(HWND w, WPARAM event, const DEV_BROADCAST_HANDLE& which) {
    std::lock_guard lock(mu);
    if (event == DBT_DEVICEQUERYREMOVE || event == DBT_DEVICEREMOVEPENDING) {
      auto it = std::find_if(folders.begin(), folders.end(),
                             [&](const auto& f) { return f.second->dir == which.dbch_handle; });
      if (it == folders.end()) return;
      std::unique_ptr<Folder> f = std::move(it->second);
      released.push_back({f->notify, f->dir, it->first});
      folders.erase(it);
      f->notify = nullptr;  // kept until the removal is done or called off
      retire(std::move(f));
    } else if (event == DBT_DEVICEREMOVECOMPLETE || event == DBT_DEVICEQUERYREMOVEFAILED) {
      auto it = std::find_if(released.begin(), released.end(), [&](const Released& r) {
        return (r.notify && r.notify == which.dbch_hdevnotify) || r.dir == which.dbch_handle;
      });
      if (it == released.end()) return;
      // Unregistered after this notification has returned, not from inside it.
      if (it->notify) PostMessageW(w, kForgetNotify, reinterpret_cast<WPARAM>(it->notify), 0);
      released.erase(it);
    }
  }

  bool isReleased(const std::wstring& key) const {
    return std::any_of(released.begin(), released.end(),
                       [&](const Released& r) { return r.key == key; });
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
    } else if (impl_->isReleased(key)) {
      unwatched.push_back({folder, "its drive is being removed"});
      continue;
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
