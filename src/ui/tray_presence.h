#pragma once
// The running service's icon: the watcher's snapshot shown by the platform's form whenever
// the watcher says its state changed, and the menu's commands carried out.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/tray.h"
#include "watcher/watcher.h"

namespace grimtally {

struct TraySetup {
  std::shared_ptr<Watcher> watcher;
  // The page's address, made afresh for each opening: its one-time code is good once.
  std::function<std::string()> pageURL;
  std::function<void()> quit;  // stops the service in order, as the page's Quit does
  // Unset: the default browser, and the clock. Tests replace them.
  std::function<void(const std::string& url)> openPage;
  std::function<std::int64_t()> now;  // Unix seconds
};

// What the icon's handlers do, without an icon: refresh turns a snapshot into the look and
// the notices due, activate opens the page, choose carries out a menu entry. `changed` asks
// the icon for a refresh (after Start on Login is switched).
TrayHandlers trayHandlers(TraySetup setup, std::function<void()> changed);

class TrayPresence {
 public:
  // Hooks the icon to the watcher's changes: before the watcher's loop starts. The icon
  // appears at the first change.
  explicit TrayPresence(TraySetup setup);
  ~TrayPresence();
  TrayPresence(const TrayPresence&) = delete;
  TrayPresence& operator=(const TrayPresence&) = delete;

  // Removes the icon; the watcher's later changes reach nothing.
  void stop();

 private:
  struct Link;
  std::shared_ptr<Link> link_;
};

}  // namespace grimtally
