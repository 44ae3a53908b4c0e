// The notification-area icon's description: the one mapping from a snapshot to what the icon
// shows, the notices and when each comes, the pictures, and the handlers the platform forms
// call, driven by a real watcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "platform/desktop.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"
#include "ui/tray.h"
#include "ui/tray_picture.h"
#include "ui/tray_presence.h"
#include "watcher/watcher.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempTree;

// Builds status snapshots by hand or through a real watcher, and compares what the tray code makes
// of them with literal texts, states and pixels. The mapping from snapshot to view is tested on
// one snapshot at a time. The notice rules keep memory between updates, so those tests feed one
// rules object a sequence in which order and timing matter. The handler tests run a watcher over a
// temporary tree with its upload hook replaced, then read the result through refresh. Time is
// passed in as seconds from a fixed start, so thirty minutes go by without waiting.
constexpr std::int64_t kNow = 1'700'000'000;

// The name is what follows the last slash: "/wow/b/Grimtally.lua" gives "Grimtally.lua". A path
// without a slash is kept whole, because npos + 1 wraps to 0. The account is "Main" whatever the
// path says, so a test that needs another one must set it afterwards.
WatchedFileInfo file(std::string path, bool damaged = false) {
  WatchedFileInfo f;
  f.Path = path;
  f.FileName = path.substr(path.rfind('/') + 1);
  f.Account = "Main";
  f.Status = damaged ? FileStatus::Error : FileStatus::Synced;
  f.Damaged = damaged;
  if (damaged) f.Fault = "unclosed table at line 12, column 3";
  return f;
}

// The healthy baseline: one readable file, discovery done, no error and no refused key. Tests
// change only the fields their case is about, so a changed default here shifts many expectations
// at once.
StatusSnapshot watching() {
  StatusSnapshot s;
  s.State = "watching";
  s.StatusText = "Watching WoW Forever \u00b7 Auto-Sync Active";
  s.Files = {file("/wow/WTF/Account/Main/SavedVariables/Grimtally.lua")};
  s.Scanned = true;
  return s;
}

TEST(TrayView, OneMappingFromTheSnapshot) {
  struct Case {
    const char* name;
    std::function<void(StatusSnapshot&)> set;
    TrayState state;
    const char* tooltip;
  };
  // Each case edits a fresh baseline. The damaged-file case leaves the state at "watching", so the
  // file's own flag has to be enough to ask for attention and to replace the tooltip.
  const Case cases[] = {
      {"watching", [](StatusSnapshot&) {}, TrayState::Synced,
       "Watching WoW Forever \u00b7 Auto-Sync Active"},
      {"syncing",
       [](StatusSnapshot& s) {
         s.State = "syncing";
         s.StateKind = WatchState::Syncing;
         s.StatusText = "Syncing battlegrounds to grimtally.gg\u2026";
       },
       TrayState::Syncing, "Syncing battlegrounds to grimtally.gg\u2026"},
      {"retrying: automatic syncs wait",
       [](StatusSnapshot& s) {
         s.State = "retrying";
         s.StateKind = WatchState::Retrying;
         s.StatusText = "Temporary sync issue \u2014 retrying automatically";
         s.LastError = "HTTP 503";
       },
       TrayState::Paused, "Temporary sync issue \u2014 retrying automatically"},
      {"nothing found",
       [](StatusSnapshot& s) {
         s.State = "needs_path";
         s.StateKind = WatchState::NeedsPath;
         s.StatusText = "Point to your WoW _forever_ folder to enable Auto-Sync";
         // The baseline carries one file, which would contradict a state in which nothing was
         // found.
         s.Files.clear();
       },
       TrayState::NeedsAttention, "Point to your WoW _forever_ folder to enable Auto-Sync"},
      {"refused key, even while a retry syncs",
       [](StatusSnapshot& s) {
         s.State = "syncing";
         s.StateKind = WatchState::Syncing;
         // StatusText still holds the baseline's watching text here, so the expected tooltip can
         // only come from this flag, which must also win over the syncing state.
         s.KeyRefused = true;
         s.LastError = "invalid api key";
       },
       TrayState::NeedsAttention, "The sync service refused the API key"},
      {"a state that names the problem keeps its own text",
       [](StatusSnapshot& s) {
         s.State = "key_refused";
         s.StateKind = WatchState::KeyRefused;
         // Worded differently from the text used for the bare flag ("The service" against "The
         // sync service"), so the comparison shows which of the two sources supplied the tooltip.
         s.StatusText = "The service refused the API key";
         s.KeyRefused = true;
       },
       TrayState::NeedsAttention, "The service refused the API key"},
      {"a file problem",
       [](StatusSnapshot& s) {
         s.State = "file_problem";
         s.StateKind = WatchState::FileProblem;
         s.StatusText = "A file cannot be read";
       },
       TrayState::NeedsAttention, "A file cannot be read"},
      {"damaged file",
       [](StatusSnapshot& s) { s.Files.push_back(file("/wow/b/Grimtally.lua", true)); },
       TrayState::NeedsAttention,
       "Grimtally.lua looks damaged \u2014 waiting for WoW to save it anew"},

      {"a file or folder this user may not read",
       [](StatusSnapshot& s) {
         s.State = "no_permission";
         s.StateKind = WatchState::NoPermission;
         s.StatusText = "No permission to read a SavedVariables file";
       },
       TrayState::NeedsAttention, "No permission to read a SavedVariables file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusSnapshot s = watching();
    c.set(s);
    const TrayView v = trayViewOf(s);
    EXPECT_EQ(v.state, c.state);
    // The state can also be asked for on its own, and both ways must agree for every case.
    EXPECT_EQ(trayStateOf(s), c.state);
    EXPECT_EQ(v.tooltip, c.tooltip);
  }
}

TEST(TrayView, MenuEntriesAndTheStartOnLoginCheck) {
  for (bool on : {false, true}) {
    StatusSnapshot s = watching();
    s.AutoStartEnabled = on;
    const TrayView v = trayViewOf(s);
    // Stops the test here on a wrong size, since the checks below index up to menu[3].
    ASSERT_EQ(v.menu.size(), 4u);
    std::vector<std::string> labels;
    for (const auto& item : v.menu) labels.push_back(item.label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Open status page", "Sync Now", "Start on Login", "Quit"}));
    EXPECT_EQ(v.menu[2].action, TrayAction::StartOnLogin);
    EXPECT_TRUE(v.menu[2].checkable);
    EXPECT_EQ(v.menu[2].checked, on);
    EXPECT_FALSE(v.menu[1].checkable);
    EXPECT_TRUE(v.menu[3].separatorBefore);
  }
}

// Each condition gives one notice when it begins and none while it lasts; once it clears it
// may give one again. Routine syncs give none.
TEST(NoticeRules, OncePerConditionUntilItClears) {
  struct Step {
    const char* name;
    std::function<void(StatusSnapshot&)> set;
    // Added to kNow for the update call. The steps share one rules object, so the offsets run
    // forward.
    std::int64_t after;               // seconds since the first step
    std::vector<std::string> titles;  // of the notices this step gives
  };
  // Carries a LastError as well, so the upload-failure condition could apply too. At 3700 the
  // error is 3690 seconds old, well past 1800, and still only the key's notice has been given.
  auto refused = [](StatusSnapshot& s) {
    s.State = "retrying";
    s.KeyRefused = true;
    s.LastError = "sync G (A) batch 1/1 failed: invalid api key";
  };
  auto failing = [](StatusSnapshot& s) {
    // The state word differs between plain failing and a retry's sync, while LastError stays set
    // in both. That is what lets the failure go on counting through a sync.
    s.State = "retrying";
    s.LastError = "server temporarily unavailable (HTTP 503): down";
  };
  auto damaged = [](StatusSnapshot& s) { s.Files.push_back(file("/wow/b/Grimtally.lua", true)); };
  auto syncing = [](StatusSnapshot& s) { s.State = "syncing"; };
  const std::string key = "The sync service refused your API key";
  const std::string broken = "A SavedVariables file looks damaged";
  const std::string slow = "Syncing has failed for 30 minutes";
  // The failure starts at 4000, so its notice is due at 4000 + 1800 = 5800. The steps at 5740 and
  // 5770 stay silent, the one at exactly 5800 gives it, and 7600 does not repeat it. The clean
  // step at 8000 ends that failure, so the next one counts from 8010 and is still silent at 9210.
  const Step steps[] = {
      {"a routine sync", syncing, 0, {}},
      {"synced", [](StatusSnapshot&) {}, 5, {}},
      {"the key is refused", refused, 10, {key}},
      {"still refused", refused, 20, {}},
      {"refused after an hour: no second notice of any kind", refused, 3700, {}},
      {"accepted again", [](StatusSnapshot&) {}, 3710, {}},
      {"refused again", refused, 3720, {key}},
      {"a file turns damaged", damaged, 3730, {broken}},
      {"still damaged, beside a sync",
       [&](StatusSnapshot& s) { damaged(s), syncing(s); },
       3740,
       {}},
      {"read again", [](StatusSnapshot&) {}, 3750, {}},
      {"uploads fail", failing, 4000, {}},
      {"29 minutes on", failing, 4000 + 29 * 60, {}},
      {"a retry's sync keeps the failure",
       [&](StatusSnapshot& s) { failing(s), syncing(s); },
       4000 + 29 * 60 + 30,
       {}},
      {"30 minutes on", failing, 4000 + 30 * 60, {slow}},
      {"an hour on", failing, 4000 + 60 * 60, {}},
      {"a cycle succeeds", [](StatusSnapshot&) {}, 8000, {}},
      {"failing again: the 30 minutes count anew", failing, 8010, {}},
      {"20 minutes on", failing, 8010 + 20 * 60, {}},
  };
  // Must live outside the loop: a new object for each step would forget which notices were given
  // and repeat them.
  NoticeRules rules;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    StatusSnapshot s = watching();
    step.set(s);
    std::vector<std::string> titles;
    for (const auto& n : rules.update(s, kNow + step.after)) titles.push_back(n.title);
    EXPECT_EQ(titles, step.titles);
  }
  // The 30 minutes of the last failure end at a time the icon must wake for.
  EXPECT_EQ(rules.dueAt(), kNow + 8010 + 30 * 60);
}

TEST(NoticeRules, NoFileSinceStartWhileACustomPathIsSet) {
  StatusSnapshot before;  // the first look has not been taken yet
  before.State = "needs_path";
  before.CustomWoWPath = "/games/WoW";
  NoticeRules rules;
  EXPECT_TRUE(rules.update(before, kNow).empty()) << "before discovery has looked";
  // Differs from the earlier snapshot in the Scanned flag alone, so that flag is what releases the
  // notice.
  StatusSnapshot none = before;
  none.Scanned = true;
  auto notices = rules.update(none, kNow + 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, NoticeKind::NoFileFound);
  EXPECT_EQ(notices[0].title, "No Grimtally SavedVariables file found");
  EXPECT_EQ(notices[0].body,
            "Nothing was found at or below /games/WoW. Open the status page to choose your World "
            "of Warcraft _forever_ folder.");
  EXPECT_TRUE(rules.update(none, kNow + 2).empty());

  StatusSnapshot automatic = none;  // the path cleared: the condition clears
  automatic.CustomWoWPath.clear();
  EXPECT_TRUE(rules.update(automatic, kNow + 3).empty());
  EXPECT_EQ(rules.update(none, kNow + 4).size(), 1u) << "set again, still nothing found";

  // One update that shows a file is remembered for the life of this rules object, which is why the
  // same empty snapshot stays silent in the next check.
  EXPECT_TRUE(rules.update(watching(), kNow + 5).empty());
  EXPECT_TRUE(rules.update(none, kNow + 6).empty()) << "a file was found since start";

  // A fresh object is needed, because the one above has already seen a file and would be silent
  // for that reason.
  NoticeRules automaticOnly;
  EXPECT_TRUE(automaticOnly.update(automatic, kNow).empty()) << "no custom path: the page says";
}

// What the player reads: short enough for a Windows balloon (255 characters), naming the file,
// the fault and the error.
TEST(NoticeRules, TheNoticesTexts) {
  NoticeRules rules;
  StatusSnapshot s = watching();
  s.Files.push_back(file("/wow/WTF/Account/Alt/SavedVariables/Grimtally.lua", true));
  // Overrides the helper's fixed "Main", so the body has to name the account of the damaged file
  // and not that of the healthy one.
  s.Files.back().Account = "Alt";
  auto n = rules.update(s, kNow);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].body,
            "Grimtally.lua of account Alt: unclosed table at line 12, column 3. It is read again "
            "once WoW saves it anew (/reload or logout).");

  // Starting again from the baseline drops the damaged file, so the refused key is the only
  // condition left and exactly one notice is expected. It comes at once, with no time passed.
  s = watching();
  s.KeyRefused = true;
  s.LastError = "invalid api key";
  n = rules.update(s, kNow);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].body,
            "Nothing is uploaded until the key is fixed. Open the status page to check it.");

  // The first update starts the failure's clock and its result is dropped; the second comes
  // exactly 1800 seconds later, when the notice falls due.
  NoticeRules slow;
  s = watching();
  // Far longer than a balloon can hold, so the error must be cut while the closing advice after it
  // survives whole.
  s.LastError = std::string(2000, 'x');
  (void)slow.update(s, kNow);
  n = slow.update(s, kNow + 1800);
  ASSERT_EQ(n.size(), 1u);
  // size() counts bytes, and the dash takes three of them in UTF-8, so this is slightly stricter
  // than a limit in characters.
  EXPECT_LT(n[0].body.size(), 255u);
  EXPECT_TRUE(n[0].body.ends_with(" \u2014 still retrying. Open the status page for details."));
}

// The four pictures tell the states apart at every size, by the badge's colour, on a clear
// background.
TEST(TrayPicture, EachStateItsOwnBadgeAtEverySize) {
  const std::pair<TrayState, std::uint32_t> badges[] = {
      {TrayState::Synced, 0x2e9e44},
      {TrayState::Syncing, 0x2f7fd8},
      {TrayState::NeedsAttention, 0xd8402a},
      {TrayState::Paused, 0x80868f},
  };
  for (int size : kTrayPictureSizes) {
    // Equal pictures collapse into one entry, so four entries at the end mean that no two states
    // look the same at this size.
    std::set<std::vector<std::uint32_t>> distinct;
    for (const auto& [state, rgb] : badges) {
      SCOPED_TRACE(std::string(trayStateWord(state)) + " " + std::to_string(size));
      const TrayPicture p = drawTrayPicture(state, size);
      ASSERT_EQ(p.size, size);
      ASSERT_EQ(p.argb.size(), static_cast<std::size_t>(size * size));
      distinct.insert(p.argb);
      // The shift leaves only the alpha byte; the colour bits of a clear pixel do not matter.
      EXPECT_EQ(p.argb[0] >> 24, 0u) << "the top left corner is clear";
      for (const auto& [other, otherRgb] : badges) {
        // Counts exact, fully opaque matches: 0x2e9e44 is looked for as 0xff2e9e44. Pixels blended
        // at an edge count for no state.
        const auto n = std::count(p.argb.begin(), p.argb.end(), 0xff000000u | otherRgb);
        if (other == state) {
          // A twentieth of the area in whole pixels: at size 16 that is 256 / 20, so at least 12.
          EXPECT_GE(n, size * size / 20) << "the badge's own colour, solid";
        } else {
          EXPECT_EQ(n, 0) << "no other state's colour";
        }
      }
    }
    EXPECT_EQ(distinct.size(), 4u);
  }
  const auto all = trayPictures(TrayState::Synced);
  ASSERT_EQ(all->size(), std::size(kTrayPictureSizes));
  EXPECT_EQ(all->front(), drawTrayPicture(TrayState::Synced, 16));
}

// The handlers a form calls, on a watcher whose upload is replaced.
struct Presence {
  // Declared first because the next two initialisers call it, and members are initialised in
  // declaration order. It is also destroyed last, after the watcher member that uses its folders.
  TempTree tree;
  std::string game = tree.mkdir("WoW/_forever_");
  std::string data = tree.mkdir("data");
  std::shared_ptr<Watcher> w;
  // Atomic because the replaced upload can run on the watcher loop's thread while the test polls
  // the count.
  std::atomic<int> uploads{0};
  std::atomic<int> quits{0};
  std::atomic<int> changes{0};
  std::vector<std::string> opened;
  // The handlers read this through a lambda at each call, so advancing it moves their clock.
  std::int64_t now = kNow;
  std::optional<Error> uploadError;
  TrayHandlers h;

  // The lambdas set up here capture this, so the object has to stay where it was built; its atomic
  // members already rule out copying.
  Presence() {
    Config cfg;
    cfg.CustomWoWPath = game;
    w = NewWatcher(data, {}, nullptr, cfg);
    w->StabilityWindow = 1ms;
    w->hooks.syncParsed = [this](const Context&, const ParsedSavedVariables&, SyncState&,
                                 std::string_view, std::string_view,
                                 bool) -> Result<SyncRunOutcome> {
      ++uploads;
      // Looked at on each upload, so a test can turn success into failure between two cycles. The
      // attempt has been counted by then either way.
      if (uploadError) return fail(*uploadError);
      return SyncRunOutcome{};
    };
    TraySetup setup;
    setup.watcher = w;
    setup.pageURL = [] { return std::string("http://127.0.0.1:47821"); };
    setup.quit = [this] { ++quits; };
    setup.openPage = [this](const std::string& url) { opened.push_back(url); };
    setup.now = [this] { return now; };
    h = trayHandlers(setup, [this] { ++changes; });
  }
  // Writes below the folder the watcher was given as its custom path. Until a test calls this
  // there is nothing to find.
  void game_file() {
    tree.write("WoW/_forever_/WTF/Account/Main/SavedVariables/Grimtally.lua",
               "\nGrimtallyDB = {\n  [\"homeGuild\"] = \"G\",\n}\n");
  }
  // Runs one cycle on the calling thread, so its effects are there for the next refresh. An upload
  // error makes the returned status false.
  Status cycle() { return w->SyncCycle(Context::background(), false, true); }
};

TEST(TrayHandlers, RefreshShowsTheStateAndGivesEachNoticeOnce) {
  Presence p;
  TrayRefresh r = p.h.refresh();
  EXPECT_EQ(r.look.title, "Grimtally AutoSync");
  EXPECT_TRUE(r.look.attention) << "nothing found yet";
  EXPECT_TRUE(r.notices.empty()) << "discovery has not looked yet";
  ASSERT_TRUE(r.look.pictures);
  EXPECT_EQ(r.look.pictures->front(), drawTrayPicture(TrayState::NeedsAttention, 16));

  // Finding no file is not a failure of the cycle. It counts as the first look, which the notice
  // below depends on.
  ASSERT_TRUE(p.cycle());
  r = p.h.refresh();
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_EQ(r.notices[0].title, "No Grimtally SavedVariables file found");
  const auto attentionPictures = r.look.pictures;
  r = p.h.refresh();
  EXPECT_TRUE(r.notices.empty());
  // Compares the pointers and not the pixels: the same set must be handed out again while the
  // state stays the same.
  EXPECT_EQ(r.look.pictures, attentionPictures) << "drawn again only for another state";

  p.game_file();
  ASSERT_TRUE(p.cycle());
  r = p.h.refresh();
  EXPECT_FALSE(r.look.attention);
  EXPECT_EQ(r.look.tooltip, "Watching WoW Forever \u00b7 Auto-Sync Active");
  EXPECT_EQ(r.look.pictures->front(), drawTrayPicture(TrayState::Synced, 16));
  ASSERT_EQ(r.look.menu.size(), 4u);
  // The id a form gets with an entry is the action's number, the same value that choose takes
  // back.
  EXPECT_EQ(r.look.menu[3].id, static_cast<int>(TrayAction::Quit));
  EXPECT_FALSE(r.again);

  // Notices off: the conditions are still followed, and nothing old comes up when they are
  // switched on again.
  ASSERT_TRUE(p.w->SetDesktopNotices(false));
  p.uploadError = nonRetryableError(401, "invalid api key");
  p.tree.write("WoW/_forever_/WTF/Account/Main/SavedVariables/Grimtally.lua",
               "\nGrimtallyDB = {\n  [\"homeGuild\"] = \"H\",\n}\n");
  // The file was rewritten with "H" in place of "G", so there is changed content to upload, and
  // the 401 makes the cycle fail.
  ASSERT_FALSE(p.cycle());
  r = p.h.refresh();
  EXPECT_TRUE(r.look.attention);
  EXPECT_TRUE(r.notices.empty());
  ASSERT_TRUE(p.w->SetDesktopNotices(true));
  // The refresh made while notices were off already took note of the refused key. Had it skipped
  // the rules, the key would look newly refused here and give a late notice.
  EXPECT_TRUE(p.h.refresh().notices.empty());
}

TEST(TrayHandlers, AFailureAsksToBeLookedAtAgainWhenItsNoticeFallsDue) {
  Presence p;
  p.game_file();
  p.uploadError = Error("server temporarily unavailable (HTTP 503): down");
  ASSERT_FALSE(p.cycle());
  TrayRefresh r = p.h.refresh();
  EXPECT_TRUE(r.notices.empty());
  ASSERT_TRUE(r.again) << "no change of state will come to say the 30 minutes are over";
  // The test's clock has not moved since the failure, so the whole 1800 seconds remain.
  EXPECT_EQ(*r.again, std::chrono::seconds(30 * 60));
  p.now += 30 * 60;
  r = p.h.refresh();
  EXPECT_EQ(r.notices.size(), 1u);
  // Once the notice has been given there is nothing left to wake for.
  EXPECT_FALSE(r.again);
}

TEST(TrayHandlers, ClicksAndMenuEntriesReachTheService) {
  Presence p;
  p.h.activate();
  p.h.choose(static_cast<int>(TrayAction::OpenPage));
  EXPECT_EQ(p.opened,
            (std::vector<std::string>{"http://127.0.0.1:47821", "http://127.0.0.1:47821"}));

  // Sync Now asks the running loop for a manual cycle and does not wait for it.
  p.game_file();
  // Longer than the test runs, so the loop does not begin another cycle by polling and the manual
  // request is what starts one.
  p.w->PollInterval = 1h;
  const Context ctx = Context::withCancel(Context::background());
  std::thread loop([&] { p.w->Run(ctx); });
  // Rereads the log until the line appears, for up to 1000 waits of 5 ms, about five seconds, then
  // gives up with false. Level and message are joined by a space for the comparison.
  auto logged = [&](const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& e : p.w->GetStatus().Log) {
        if (e.Level + " " + e.Message == line) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // Lets the loop's own first cycle upload before Sync Now is chosen.
  for (int i = 0; i < 1000 && p.uploads == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(p.uploads, 1);
  p.h.choose(static_cast<int>(TrayAction::SyncNow));
  EXPECT_TRUE(logged("ok Account Main is already up to date (0 new matches)."));

  p.h.choose(static_cast<int>(TrayAction::Quit));
  EXPECT_EQ(p.quits, 1);
  // Cancelling must come before the join, which would otherwise wait for a loop nobody has told to
  // stop. The join in turn must come before p and ctx go out of scope, since the thread uses both
  // by reference.
  ctx.cancel();
  loop.join();
}

#ifndef _WIN32
// On Windows the switch is reg's (checked under Wine by the service check).
TEST(TrayHandlers, StartOnLoginSwitchesAndTheCheckFollows) {
  Presence p;
  // Points the autostart entry into the temporary tree, so the test does not touch the login
  // settings of whoever runs it.
  ScopedEnv xdg("XDG_CONFIG_HOME", p.tree.path("cfg"));
  // Makes the watcher report what is really on disk, so the check mark follows the entry file.
  p.w->hooks.isAutoStartEnabled = [] { return IsAutoStartEnabled(); };
  const std::string entry = p.tree.path("cfg/autostart/grimtally-autosync.desktop");
  // Refreshes anew on each call; index 2 is the Start on Login entry.
  auto checked = [&] { return p.h.refresh().look.menu[2].checked; };
  // The entry toggles, so the first choice enables only if the switch starts out off.
  ASSERT_FALSE(checked());

  p.h.choose(static_cast<int>(TrayAction::StartOnLogin));
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(checked());
  EXPECT_EQ(p.changes, 1) << "the icon is asked to show the check";
  p.h.choose(static_cast<int>(TrayAction::StartOnLogin));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(checked());
  EXPECT_EQ(p.changes, 2);
  std::vector<std::string> lines;
  for (const auto& e : p.w->GetStatus().Log) lines.push_back(e.Level + " " + e.Message);
  // The log lists the newest line first, so the later switch-off stands above the switch-on.
  EXPECT_EQ(lines, (std::vector<std::string>{"info Disabled automatic start on login.",
                                             "ok Enabled automatic silent start on login."}));
}
#endif

}  // namespace
}  // namespace grimtally
