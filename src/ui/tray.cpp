#include "ui/tray.h"

#include "base/strings.h"
#include "base/text.h"

namespace grimtally {
namespace {

// Notices stay short: Windows cuts a balloon's text at 255 characters.
constexpr std::size_t kNoticeDetailBytes = 120;

const WatchedFileInfo* firstDamaged(const StatusSnapshot& s) {
  for (const auto& f : s.Files) {
    if (f.Damaged) return &f;
  }
  return nullptr;
}

// The states that name a problem the player must solve, with what to do in their own text.
bool namesAProblem(WatchState state) {
  return state == WatchState::NeedsPath || state == WatchState::KeyRefused ||
         state == WatchState::NoPermission || state == WatchState::FileProblem;
}

// The snapshot's own text says what the state is; while its state is another (a sync of
// another file, or of a retry), the icon still says why it asks for attention.
std::string tooltipOf(const StatusSnapshot& s) {
  if (namesAProblem(s.StateKind)) return s.StatusText;
  if (s.KeyRefused) return "The sync service refused the API key";
  if (const WatchedFileInfo* f = firstDamaged(s)) {
    return cat(shownName(f->FileName), " looks damaged \u2014 waiting for WoW to save it anew");
  }
  return s.StatusText;
}

std::string accountOf(const WatchedFileInfo& f) {
  if (f.Account.empty() || f.Account == "Default") return shownName(f.FileName);
  return cat(shownName(f.FileName), " of account ", shownName(f.Account));
}

PlayerNotice keyRefusedNotice() {
  return {NoticeKind::KeyRefused, "The sync service refused your API key",
          "Nothing is uploaded until the key is fixed. Open the status page to check it."};
}

PlayerNotice damagedNotice(const WatchedFileInfo& f) {
  return {NoticeKind::FileDamaged, "A SavedVariables file looks damaged",
          cat(accountOf(f), ": ", shortenText(f.Fault, kNoticeDetailBytes),
              ". It is read again once WoW saves it anew (/reload or logout).")};
}

PlayerNotice noFileNotice(const StatusSnapshot& s) {
  return {NoticeKind::NoFileFound, "No Grimtally SavedVariables file found",
          cat("Nothing was found at or below ", shortenText(s.CustomWoWPath, kNoticeDetailBytes),
              ". Open the status page to choose your World of Warcraft _forever_ folder.")};
}

PlayerNotice failingNotice(const StatusSnapshot& s) {
  return {NoticeKind::UploadsFailing, "Syncing has failed for 30 minutes",
          cat(shortenText(s.LastError, kNoticeDetailBytes),
              " \u2014 still retrying. Open the status page for details.")};
}

}  // namespace

std::string_view trayStateWord(TrayState s) {
  switch (s) {
    case TrayState::Synced:
      return "synced";
    case TrayState::Syncing:
      return "syncing";
    case TrayState::NeedsAttention:
      return "needs_attention";
    case TrayState::Paused:
      return "paused";
  }
  return {};
}

TrayState trayStateOf(const StatusSnapshot& s) {
  if (s.KeyRefused || firstDamaged(s) != nullptr || namesAProblem(s.StateKind))
    return TrayState::NeedsAttention;
  if (s.StateKind == WatchState::Syncing) return TrayState::Syncing;
  if (s.StateKind == WatchState::Retrying) return TrayState::Paused;
  return TrayState::Synced;
}

TrayView trayViewOf(const StatusSnapshot& s) {
  TrayView v;
  v.state = trayStateOf(s);
  v.tooltip = tooltipOf(s);
  v.menu = {
      {TrayAction::OpenPage, "Open status page", false, false, false},
      {TrayAction::SyncNow, "Sync Now", false, false, false},
      {TrayAction::StartOnLogin, "Start on Login", true, s.AutoStartEnabled, true},
      {TrayAction::Quit, "Quit", false, false, true},
  };
  return v;
}

std::vector<PlayerNotice> NoticeRules::update(const StatusSnapshot& s, std::int64_t now) {
  std::vector<PlayerNotice> out;

  if (s.KeyRefused && !keyRefused_) out.push_back(keyRefusedNotice());
  keyRefused_ = s.KeyRefused;

  std::set<std::string> damaged;
  for (const auto& f : s.Files) {
    if (!f.Damaged) continue;
    if (!damaged_.contains(f.Path)) out.push_back(damagedNotice(f));
    damaged.insert(f.Path);
  }
  damaged_ = std::move(damaged);

  // Only once discovery has looked: before that no file is known anywhere.
  if (!s.Files.empty()) fileSeen_ = true;
  const bool noFile = s.Scanned && !fileSeen_ && !s.CustomWoWPath.empty();
  if (noFile && !noFileNoticed_) out.push_back(noFileNotice(s));
  noFileNoticed_ = noFile;

  // A refused key has its own notice; any other failure counts from the first snapshot that
  // shows it until a cycle succeeds.
  const bool failing = !s.LastError.empty() && !s.KeyRefused;
  if (!failing) {
    failingSince_.reset();
    failingNoticed_ = false;
  } else {
    if (!failingSince_) failingSince_ = now;
    if (!failingNoticed_ && now - *failingSince_ >= kUploadsFailingNoticeAfterSec) {
      out.push_back(failingNotice(s));
      failingNoticed_ = true;
    }
  }
  return out;
}

std::optional<std::int64_t> NoticeRules::dueAt() const {
  if (!failingSince_ || failingNoticed_) return std::nullopt;
  return *failingSince_ + kUploadsFailingNoticeAfterSec;
}

}  // namespace grimtally
