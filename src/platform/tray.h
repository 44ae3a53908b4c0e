#pragma once
// A notification-area icon with a menu, and desktop notices: Shell_NotifyIconW on Windows,
// StatusNotifierItem, com.canonical.dbusmenu and org.freedesktop.Notifications over the
// session bus on Linux. The form knows nothing of what it shows: it asks its owner for the
// look whenever it is told that something changed, and hands clicks back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grimtally {

// A square picture, row by row from the top, each pixel 0xAARRGGBB with straight alpha.
struct TrayPicture {
  int size = 0;
  std::vector<std::uint32_t> argb;
  bool operator==(const TrayPicture&) const = default;
};

struct TrayMenuEntry {
  int id = 0;  // above 0
  std::string label;
  bool checkable = false;
  bool checked = false;
  bool separatorBefore = false;
  bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayLook {
  std::string title;    // the program's name
  std::string tooltip;  // one line on the state
  bool attention = false;
  // One picture at several sizes; the form takes the one its desktop needs. Shared, since
  // it changes only with the state.
  std::shared_ptr<const std::vector<TrayPicture>> pictures;
  std::vector<TrayMenuEntry> menu;
};

struct DesktopNotice {
  std::string title;
  std::string body;
};

struct TrayRefresh {
  TrayLook look;
  std::vector<DesktopNotice> notices;  // shown once each
  // Ask again after this long even if nothing is said to have changed; none: only then.
  std::optional<std::chrono::milliseconds> again;
};

// Called on the icon's own thread, one at a time.
struct TrayHandlers {
  std::function<TrayRefresh()> refresh;
  std::function<void()> activate;                   // the icon (or a notice) was clicked
  std::function<void(int id)> choose;               // a menu entry was chosen
  std::function<void(std::string_view line)> note;  // what the player may want to know, once
};

class TrayIcon {
 public:
  // Starts the icon's thread, which shows the first look as soon as the desktop lets it.
  // Where the desktop has no notification area the thread says so once through `note` and
  // waits for one to appear, or ends.
  explicit TrayIcon(TrayHandlers handlers);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // From any thread, cheaply: the icon asks for its look again soon. Calls that come
  // close together are answered by one refresh.
  void changed();
  // Removes the icon and ends its thread; `changed` does nothing after it. Not from the
  // icon's own thread.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace grimtally
