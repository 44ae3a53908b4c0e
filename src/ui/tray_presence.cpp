#include "ui/tray_presence.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "platform/desktop.h"
#include "ui/tray.h"
#include "ui/tray_picture.h"

namespace grimtally {
namespace {

constexpr std::string_view kTitle = "Grimtally AutoSync";

// What the handlers share; only the icon's thread uses it.
struct TrayModel {
  TraySetup setup;
  std::function<void()> changed;
  NoticeRules rules;
  std::optional<TrayState> drawnState;
  std::shared_ptr<const std::vector<TrayPicture>> pictures;

  std::int64_t now() const {
    if (setup.now) return setup.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void openPage() const {
    const std::string url = setup.pageURL ? setup.pageURL() : std::string();
    if (setup.openPage) return setup.openPage(url);
    (void)OpenBrowser(url);
  }

  TrayLook lookOf(const TrayView& v) {
    // Drawn once per change of state, and only the current state's pictures are kept.
    if (drawnState != v.state) {
      pictures = trayPictures(v.state);
      drawnState = v.state;
    }
    TrayLook look;
    look.title = std::string(kTitle);
    look.tooltip = v.tooltip;
    look.attention = v.state == TrayState::NeedsAttention;
    look.pictures = pictures;
    for (const TrayMenuItem& item : v.menu) {
      look.menu.push_back({static_cast<int>(item.action), item.label, item.checkable, item.checked,
                           item.separatorBefore});
    }
    return look;
  }

  TrayRefresh refresh() {
    const StatusSnapshot s = setup.watcher->GetStatus();
    const std::int64_t at = now();
    TrayRefresh r;
    r.look = lookOf(trayViewOf(s));
    // Conditions are followed with notices off too, so switching them on later does not
    // bring up old news.
    for (PlayerNotice& n : rules.update(s, at)) {
      if (s.DesktopNotices) r.notices.push_back({std::move(n.title), std::move(n.body)});
    }
    if (auto due = rules.dueAt())
      r.again = std::chrono::seconds(std::max<std::int64_t>(0, *due - at));
    return r;
  }

  void switchStartOnLogin() {
    const bool enable = !IsAutoStartEnabled();
    if (auto st = SetAutoStart(enable); !st) {
      setup.watcher->addLog("error", cat("Could not update login auto-start: ", st.error().text()));
    } else if (enable) {
      setup.watcher->addLog("ok", "Enabled automatic silent start on login.");
    } else {
      setup.watcher->addLog("info", "Disabled automatic start on login.");
    }
    if (changed) changed();
  }

  void choose(int id) {
    switch (static_cast<TrayAction>(id)) {
      case TrayAction::OpenPage:
        return openPage();
      case TrayAction::SyncNow:
        // A full queue means cycles are coming anyway.
        (void)setup.watcher->RequestSync();
        return;
      case TrayAction::StartOnLogin:
        return switchStartOnLogin();
      case TrayAction::Quit:
        if (setup.quit) setup.quit();
        return;
    }
  }
};

}  // namespace

TrayHandlers trayHandlers(TraySetup setup, std::function<void()> changed) {
  auto model = std::make_shared<TrayModel>();
  model->setup = std::move(setup);
  model->changed = std::move(changed);
  TrayHandlers h;
  h.refresh = [model] { return model->refresh(); };
  h.activate = [model] { model->openPage(); };
  h.choose = [model](int id) { model->choose(id); };
  h.note = [watcher = model->setup.watcher](std::string_view line) {
    watcher->addLog("info", line);
  };
  return h;
}

// How the watcher's changes reach the icon, from any thread. The icon starts at the first
// change, which is the loop's start line: so the log begins with that line, and what the
// icon says of the desktop (no session bus, no host) comes after it.
struct TrayPresence::Link {
  std::mutex m;
  std::function<std::shared_ptr<TrayIcon>()> make;  // until the icon is made, or stopped
  std::shared_ptr<TrayIcon> icon;

  void changed() {
    std::shared_ptr<TrayIcon> i;
    {
      std::lock_guard lock(m);
      if (!icon && make) icon = std::exchange(make, nullptr)();
      i = icon;
    }
    if (i) i->changed();
  }
  // The icon goes with the stop: its handlers hold the watcher, whose hook holds this link.
  void stop() {
    std::shared_ptr<TrayIcon> i;
    {
      std::lock_guard lock(m);
      make = nullptr;
      i = std::move(icon);
    }
    if (i) i->stop();
  }
};

TrayPresence::TrayPresence(TraySetup setup) : link_(std::make_shared<Link>()) {
  std::shared_ptr<Watcher> watcher = setup.watcher;
  auto changed = [link = link_] { link->changed(); };
  link_->make = [handlers = trayHandlers(std::move(setup), changed)] {
    return std::make_shared<TrayIcon>(handlers);
  };
  watcher->hooks.changed = changed;
}

TrayPresence::~TrayPresence() { stop(); }

void TrayPresence::stop() { link_->stop(); }

}  // namespace grimtally
