// The notification-area icon on Windows: Shell_NotifyIconW on a hidden window of the icon's
// own thread, which sleeps in GetMessage until the shell, a click or its owner wakes it. The
// window is top-level (never shown) so that it hears TaskbarCreated when Explorer restarts.
#include "platform/tray_windows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/hidden_window_windows.h"
#include "platform/wide.h"

namespace grimtally {

namespace {

constexpr UINT kChangedMessage = WM_APP + 1;
constexpr UINT kStopMessage = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRefreshTimer = 1;

std::function<BOOL(DWORD, const NOTIFYICONDATAW&)>& shellNotifyOverride() {
  static std::function<BOOL(DWORD, const NOTIFYICONDATAW&)> f;
  return f;
}

BOOL shellNotify(DWORD message, NOTIFYICONDATAW& data) {
  if (auto& f = shellNotifyOverride()) return f(message, data);
  return Shell_NotifyIconW(message, &data);
}

// `text` into a fixed buffer of the shell's, cut at a character boundary with "…" when it
// does not fit.
template <std::size_t N>
void copyInto(wchar_t (&out)[N], std::wstring_view text) {
  std::wstring shown(text);
  if (shown.size() > N - 1) {
    std::size_t keep = N - 2;
    // Never half of a surrogate pair.
    if (keep > 0 && shown[keep - 1] >= 0xD800 && shown[keep - 1] <= 0xDBFF) --keep;
    shown = shown.substr(0, keep) + L"\u2026";
  }
  std::fill(std::begin(out), std::end(out), L'\0');
  std::copy(shown.begin(), shown.end(), out);
}

// An icon from a picture, built as the shell's own icon resources are: a 32-bit bitmap,
// bottom row first, with its (unused) opacity mask after it.
HICON makeIcon(const TrayPicture& p) {
  const int s = p.size;
  const std::size_t maskRow = static_cast<std::size_t>(((s + 31) / 32) * 4);
  std::vector<std::uint8_t> blob(sizeof(BITMAPINFOHEADER) + static_cast<std::size_t>(s * s) * 4 +
                                 maskRow * static_cast<std::size_t>(s));
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = s;
  header.biHeight = s * 2;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  std::memcpy(blob.data(), &header, sizeof header);
  std::uint8_t* px = blob.data() + sizeof header;
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      const std::uint32_t argb = p.argb[static_cast<std::size_t>((s - 1 - y) * s + x)];
      // BGRA in memory is 0xAARRGGBB read little-endian.
      std::memcpy(px, &argb, 4);
      px += 4;
    }
  }
  return CreateIconFromResourceEx(blob.data(), static_cast<DWORD>(blob.size()), TRUE, 0x00030000, s,
                                  s, LR_DEFAULTCOLOR);
}

// The picture for the size the shell draws small icons at (16 at 100 % scale, 32 at 200 %).
const TrayPicture* pictureFor(const TrayLook& look) {
  if (!look.pictures || look.pictures->empty()) return nullptr;
  const int want = std::max(16, GetSystemMetrics(SM_CXSMICON));
  const TrayPicture* best = nullptr;
  for (const TrayPicture& p : *look.pictures) {
    if (p.size >= want && (!best || p.size < best->size)) best = &p;
  }
  return best ? best : &look.pictures->back();
}

}  // namespace

void setShellNotifyForTests(std::function<BOOL(DWORD, const NOTIFYICONDATAW&)> f) {
  shellNotifyOverride() = std::move(f);
}

std::wstring tooltipText(const TrayLook& look) {
  NOTIFYICONDATAW d{};
  copyInto(d.szTip, widen(cat(look.title, "\n", look.tooltip)));
  return d.szTip;
}

NOTIFYICONDATAW balloonData(const DesktopNotice& notice, HWND window) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = kIconId;
  d.uFlags = NIF_INFO;
  // Every notice asks the player to act.
  d.dwInfoFlags = NIIF_WARNING;
  copyInto(d.szInfoTitle, widen(notice.title));
  copyInto(d.szInfo, widen(notice.body));
  return d;
}

struct TrayIcon::Impl {
  TrayHandlers h;
  std::thread thread;
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> stopping{false};
  std::atomic<bool> changePosted{false};  // a refresh is asked for and not yet begun

  // The icon's thread only.
  UINT taskbarCreated = 0;
  TrayLook look;
  HICON icon = nullptr;
  std::shared_ptr<const std::vector<TrayPicture>> iconPictures;
  std::wstring shownTip;
  bool added = false;
  bool refusedNoted = false;

  void run(HANDLE ready);
  LRESULT onMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  NOTIFYICONDATAW iconData() const;
  void refresh();
  void show();
  void showMenu();
  void removeIcon();
};

namespace {

LRESULT CALLBACK trayWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* impl = reinterpret_cast<TrayIcon::Impl*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  if (!impl) return DefWindowProcW(w, msg, wp, lp);
  return impl->onMessage(w, msg, wp, lp);
}

}  // namespace

NOTIFYICONDATAW TrayIcon::Impl::iconData() const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = kIconId;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kTrayCallbackMessage;
  d.hIcon = icon;
  copyInto(d.szTip, tooltipText(look));
  return d;
}

void TrayIcon::Impl::show() {
  HICON old = nullptr;
  if (look.pictures != iconPictures) {
    old = icon;
    const TrayPicture* p = pictureFor(look);
    icon = p ? makeIcon(*p) : nullptr;
    iconPictures = look.pictures;
  }
  NOTIFYICONDATAW d = iconData();
  if (added && !old && shownTip == d.szTip) return;
  if (added) added = shellNotify(NIM_MODIFY, d) != FALSE;
  if (!added) added = shellNotify(NIM_ADD, d) != FALSE;
  shownTip = d.szTip;
  // The shell has the new icon before the old one goes.
  if (old) DestroyIcon(old);
  if (!added && !refusedNoted && h.note) {
    refusedNoted = true;
    h.note(
        "The notification area did not take the icon yet; it is added when the taskbar "
        "starts.");
  }
}

void TrayIcon::Impl::refresh() {
  if (!h.refresh) return;
  TrayRefresh r = h.refresh();
  look = std::move(r.look);
  show();
  for (const DesktopNotice& n : r.notices) {
    NOTIFYICONDATAW d = balloonData(n, window);
    (void)shellNotify(NIM_MODIFY, d);
  }
  KillTimer(window, kRefreshTimer);
  if (r.again) {
    const auto ms = std::clamp<std::int64_t>(r.again->count(), 1, 24LL * 3600 * 1000);
    SetTimer(window, kRefreshTimer, static_cast<UINT>(ms), nullptr);
  }
}

void TrayIcon::Impl::showMenu() {
  refresh();  // the checks as they are now
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const TrayMenuEntry& e : look.menu) {
    if (e.separatorBefore) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    const UINT flags = MF_STRING | (e.checkable && e.checked ? MF_CHECKED : MF_UNCHECKED);
    AppendMenuW(menu, flags, static_cast<UINT_PTR>(e.id), widen(e.label).c_str());
  }
  if (!look.menu.empty()) SetMenuDefaultItem(menu, static_cast<UINT>(look.menu.front().id), FALSE);
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the player clicks elsewhere.
  SetForegroundWindow(window);
  const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x,
                                    at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen > 0 && h.choose) h.choose(chosen);
}

void TrayIcon::Impl::removeIcon() {
  if (added) {
    NOTIFYICONDATAW d = iconData();
    (void)shellNotify(NIM_DELETE, d);
    added = false;
  }
  if (icon) DestroyIcon(icon);
  icon = nullptr;
}

LRESULT TrayIcon::Impl::onMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == taskbarCreated && taskbarCreated != 0) {
    // Explorer started again with an empty notification area.
    added = false;
    show();
    return 0;
  }
  switch (msg) {
    case kChangedMessage:
      changePosted = false;
      if (!stopping) refresh();
      return 0;
    case WM_TIMER:
      if (wp == kRefreshTimer && !stopping) refresh();
      return 0;
    case kStopMessage:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      // However the window goes (a stop, or a close from outside), no dead icon stays behind.
      removeIcon();
      PostQuitMessage(0);
      return 0;
    case WM_COMMAND:
      // A menu entry, as TrackPopupMenu or anyone else sends it.
      if (HIWORD(wp) == 0 && LOWORD(wp) > 0 && h.choose) h.choose(LOWORD(wp));
      return 0;
    case kTrayCallbackMessage:
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case NIN_BALLOONUSERCLICK:
          if (h.activate) h.activate();
          return 0;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu();
          return 0;
        default:
          return 0;
      }
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

void TrayIcon::Impl::run(HANDLE ready) {
  taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  HWND w = makeHiddenWindow(kTrayWindowClass, trayWindowProc, this);
  window = w;
  SetEvent(ready);
  if (!w) {
    if (h.note)
      h.note(cat("No notification-area icon: its window could not be made (",
                 lastWindowsErrorText(), ")."));
    return;
  }
  refresh();
  runMessageLoop();
}

TrayIcon::TrayIcon(TrayHandlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->h = std::move(handlers);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->thread = std::thread([impl = impl_.get(), ready] { impl->run(ready); });
  // The window exists (or never will) before anyone asks it to change.
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
}

TrayIcon::~TrayIcon() { stop(); }

void TrayIcon::changed() {
  if (impl_->stopping || impl_->changePosted.exchange(true)) return;
  if (HWND w = impl_->window) PostMessageW(w, kChangedMessage, 0, 0);
}

void TrayIcon::stop() {
  if (!impl_->stopping.exchange(true)) {
    if (HWND w = impl_->window) PostMessageW(w, kStopMessage, 0, 0);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace grimtally
