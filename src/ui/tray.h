#pragma once
// The companion's presence in the notification area, as plain values: which of four pictures
// the icon shows, its tooltip, its menu, and the notices that ask the player to act. The
// platform forms (platform/tray.h) only show what these say.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/status.h"

namespace grimtally {

enum class TrayState { Synced, Syncing, NeedsAttention, Paused };
// "synced", "syncing", "needs_attention", "paused".
std::string_view trayStateWord(TrayState s);

// The menu's commands; the numbers are the ids the platform forms carry.
enum class TrayAction { OpenPage = 1, SyncNow = 2, StartOnLogin = 3, Quit = 4 };

struct TrayMenuItem {
  TrayAction action = TrayAction::OpenPage;
  std::string label;
  bool checkable = false;
  bool checked = false;
  bool separatorBefore = false;
};

struct TrayView {
  TrayState state = TrayState::Synced;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool operator==(const TrayView&) const = default;
};

// The one mapping from a snapshot to what the icon shows: a problem the player must solve
// outranks a sync in progress, which outranks a back-off (automatic syncs paused).
TrayState trayStateOf(const StatusSnapshot& s);
TrayView trayViewOf(const StatusSnapshot& s);

enum class NoticeKind { KeyRefused, FileDamaged, NoFileFound, UploadsFailing };

struct PlayerNotice {
  NoticeKind kind = NoticeKind::KeyRefused;
  std::string title;
  std::string body;
  bool operator==(const PlayerNotice&) const = default;
};

// How long uploads must keep failing before the player hears of it.
inline constexpr std::int64_t kUploadsFailingNoticeAfterSec = 30 * 60;

// The conditions that need the player, each noticed once until it clears; routine syncs
// never give a notice. Fed every snapshot the icon sees, in order, with the time it was
// taken (Unix seconds).
class NoticeRules {
 public:
  std::vector<PlayerNotice> update(const StatusSnapshot& s, std::int64_t now);
  // When a notice falls due with no change of state (uploads still failing at 30 minutes),
  // in Unix seconds; none while nothing is pending.
  std::optional<std::int64_t> dueAt() const;

 private:
  bool keyRefused_ = false;
  std::set<std::string> damaged_;  // paths noticed as damaged, until they read again
  bool fileSeen_ = false;          // since start
  bool noFileNoticed_ = false;
  std::optional<std::int64_t> failingSince_;
  bool failingNoticed_ = false;
};

}  // namespace grimtally
