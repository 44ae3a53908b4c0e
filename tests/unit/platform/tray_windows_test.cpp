// The Windows form of the notification-area icon, under Wine: every call it makes to the shell
// is seen, the window's messages are sent as the shell and Explorer send them, and the exact
// data of a notice stands in for the toast that Wine cannot show.
#include <gtest/gtest.h>

#ifndef _WIN32
TEST(TrayWindows, WindowsOnly) { GTEST_SKIP() << "tests the Windows form of the icon"; }
#else
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "platform/tray_windows.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;

// What the form hands the shell, in order; the shell's answer is the test's to choose.
struct Shell {
  struct Call {
    DWORD message;
    NOTIFYICONDATAW data;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Call> calls;
  BOOL answer = TRUE;

  Shell() {
    setShellNotifyForTests([this](DWORD message, const NOTIFYICONDATAW& data) {
      std::lock_guard lock(m);
      calls.push_back({message, data});
      cv.notify_all();
      return answer;
    });
  }
  ~Shell() { setShellNotifyForTests(nullptr); }

  void answerWith(BOOL a) {
    std::lock_guard lock(m);
    answer = a;
  }
  // The first call from `from` on that `matches`, waiting for it; its index.
  std::optional<std::size_t> await(std::size_t from,
                                   const std::function<bool(const Call&)>& matches) {
    std::unique_lock lock(m);
    std::optional<std::size_t> found;
    cv.wait_for(lock, 20s, [&] {
      for (std::size_t i = from; i < calls.size(); ++i) {
        if (matches(calls[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  Call at(std::size_t i) {
    std::lock_guard lock(m);
    return calls.at(i);
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return calls.size();
  }
};

std::shared_ptr<const std::vector<TrayPicture> > solid(std::uint32_t argb) {
  auto pictures = std::make_shared<std::vector<TrayPicture> >();
  for (int size : {16, 32}) {
    pictures->push_back(
        {size, std::vector<std::uint32_t>(static_cast<std::size_t>(size * size), argb)});
  }
  return pictures;
}

TrayLook look(std::string tooltip, std::shared_ptr<const std::vector<TrayPicture> > pictures) {
  TrayLook l;
  l.title = "Grimtally AutoSync";
  l.tooltip = std::move(tooltip);
  l.pictures = std::move(pictures);
  l.menu = {{1, "Open status page"},
            {2, "Sync Now"},
            {3, "Start on Login", true, true, true},
            {4, "Quit", false, false, true}};
  return l;
}

// The form's own state for the test thread to change, read on the icon's thread.
struct Owner {
  std::mutex m;
  TrayLook shown;
  std::vector<DesktopNotice> notices;
  std::vector<int> chosen;
  int activated = 0;
  std::vector<std::string> notes;

  TrayHandlers handlers() {
    TrayHandlers h;
    h.refresh = [this] {
      std::lock_guard lock(m);
      TrayRefresh r;
      r.look = shown;
      r.notices = std::exchange(notices, {});
      return r;
    };
    h.activate = [this] {
      std::lock_guard lock(m);
      ++activated;
    };
    h.choose = [this](int id) {
      std::lock_guard lock(m);
      chosen.push_back(id);
    };
    h.note = [this](std::string_view line) {
      std::lock_guard lock(m);
      notes.emplace_back(line);
    };
    return h;
  }
};

bool is(const Shell::Call& c, DWORD message, UINT flag) {
  return c.message == message && (c.data.uFlags & flag) == flag;
}

TEST(TrayWindows, TheIconIsAddedChangedAddedAgainAndRemoved) {
  Shell shell;
  Owner owner;
  owner.shown = look("Watching WoW Forever \u00b7 Auto-Sync Active", solid(0xff2e9e44));
  TrayIcon icon(owner.handlers());

  auto added = shell.await(0, [](const Shell::Call& c) { return is(c, NIM_ADD, NIF_ICON); });
  ASSERT_TRUE(added);
  const NOTIFYICONDATAW first = shell.at(*added).data;
  EXPECT_EQ(first.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(first.uCallbackMessage, kTrayCallbackMessage);
  EXPECT_EQ(first.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_NE(first.hIcon, nullptr);
  EXPECT_EQ(std::wstring(first.szTip),
            L"Grimtally AutoSync\nWatching WoW Forever \u00b7 Auto-Sync Active");
  HWND window = FindWindowW(kTrayWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(first.hWnd, window);

  // A new state: a new picture and tooltip on the same icon.
  {
    std::lock_guard lock(owner.m);
    owner.shown = look("The sync service refused the API key", solid(0xffd8402a));
  }
  std::size_t from = shell.count();
  icon.changed();
  auto changed =
      shell.await(from, [](const Shell::Call& c) { return is(c, NIM_MODIFY, NIF_ICON); });
  ASSERT_TRUE(changed);
  const NOTIFYICONDATAW second = shell.at(*changed).data;
  EXPECT_EQ(std::wstring(second.szTip),
            L"Grimtally AutoSync\nThe sync service refused the API key");
  EXPECT_NE(second.hIcon, nullptr);
  EXPECT_NE(second.hIcon, first.hIcon);
  EXPECT_EQ(second.uID, first.uID);

  // A notice is the balloon on that icon.
  {
    std::lock_guard lock(owner.m);
    owner.notices = {{"The sync service refused your API key", "Open the status page."}};
  }
  from = shell.count();
  icon.changed();
  auto balloon =
      shell.await(from, [](const Shell::Call& c) { return is(c, NIM_MODIFY, NIF_INFO); });
  ASSERT_TRUE(balloon);
  EXPECT_EQ(std::wstring(shell.at(*balloon).data.szInfoTitle),
            L"The sync service refused your API key");
  EXPECT_EQ(std::wstring(shell.at(*balloon).data.szInfo), L"Open the status page.");

  // The shell's messages and the menu's commands reach the owner.
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(4, 0), 0);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(2, 0), 0);
  SendMessageW(window, kTrayCallbackMessage, 1, WM_LBUTTONUP);
  SendMessageW(window, kTrayCallbackMessage, 1, NIN_BALLOONUSERCLICK);
  {
    std::lock_guard lock(owner.m);
    EXPECT_EQ(owner.chosen, (std::vector<int>{4, 2}));
    EXPECT_EQ(owner.activated, 2);
  }

  // Explorer restarted: its new notification area gets the icon as it is now.
  from = shell.count();
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  auto again = shell.await(from, [](const Shell::Call& c) { return is(c, NIM_ADD, NIF_ICON); });
  ASSERT_TRUE(again);
  EXPECT_EQ(std::wstring(shell.at(*again).data.szTip),
            L"Grimtally AutoSync\nThe sync service refused the API key");
  EXPECT_EQ(shell.at(*again).data.hIcon, second.hIcon);

  // Before Explorer is up the shell refuses; the icon is added once the taskbar is created.
  shell.answerWith(FALSE);
  {
    std::lock_guard lock(owner.m);
    owner.shown = look("Syncing battlegrounds to grimtally.gg\u2026", solid(0xff2f7fd8));
  }
  from = shell.count();
  icon.changed();
  ASSERT_TRUE(shell.await(from, [](const Shell::Call& c) { return c.message == NIM_ADD; }));
  shell.answerWith(TRUE);
  from = shell.count();
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(shell.await(from, [](const Shell::Call& c) { return is(c, NIM_ADD, NIF_ICON); }));
  {
    std::lock_guard lock(owner.m);
    EXPECT_EQ(owner.notes, std::vector<std::string>{
                               "The notification area did not take the icon yet; it is added "
                               "when the taskbar starts."});
  }

  from = shell.count();
  icon.stop();
  ASSERT_EQ(shell.count(), from + 1);
  EXPECT_EQ(shell.at(from).message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(FindWindowW(kTrayWindowClass, nullptr), nullptr);

  // A close from outside (an uninstaller, say) leaves no dead icon behind either.
  TrayIcon closed(owner.handlers());
  ASSERT_TRUE(shell.await(from + 1, [](const Shell::Call& c) { return c.message == NIM_ADD; }));
  from = shell.count();
  SendMessageW(FindWindowW(kTrayWindowClass, nullptr), WM_CLOSE, 0, 0);
  ASSERT_TRUE(shell.await(from, [](const Shell::Call& c) { return c.message == NIM_DELETE; }));
  closed.stop();
}

// What a toast on Windows 10 and 11 shows: the title and text of the balloon, cut where the
// shell's fields end, never inside a character.
TEST(TrayWindows, TheNoticeDataOfTheToast) {
  HWND window = reinterpret_cast<HWND>(0x1234);
  NOTIFYICONDATAW d = balloonData({"A SavedVariables file looks damaged",
                                   "Grimtally.lua of account Alt: unclosed table at line 12, "
                                   "column 3. It is read again once WoW saves it anew."},
                                  window);
  EXPECT_EQ(d.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(d.hWnd, window);
  EXPECT_EQ(d.uID, 1u);
  EXPECT_EQ(d.uFlags, static_cast<UINT>(NIF_INFO));
  EXPECT_EQ(d.dwInfoFlags, static_cast<DWORD>(NIIF_WARNING));
  EXPECT_EQ(std::wstring(d.szInfoTitle), L"A SavedVariables file looks damaged");
  EXPECT_EQ(std::wstring(d.szInfo),
            L"Grimtally.lua of account Alt: unclosed table at line 12, column 3. It is read again "
            L"once WoW saves it anew.");

  // 61 letters, then a character outside the BMP that would straddle where the title is cut.
  const std::string longTitle = std::string(61, 'T') + "\xF0\x9F\x9B\xA1" + "more";
  const std::string longBody = std::string(300, 'b');
  d = balloonData({longTitle, longBody}, window);
  EXPECT_EQ(std::wstring(d.szInfoTitle), std::wstring(61, L'T') + L"\u2026");
  EXPECT_EQ(std::wstring(d.szInfo), std::wstring(254, L'b') + L"\u2026");

  TrayLook l = look(std::string(200, 's'), nullptr);
  const std::wstring tip = tooltipText(l);
  EXPECT_EQ(tip.size(), 127u);
  EXPECT_EQ(tip, L"Grimtally AutoSync\n" + std::wstring(107, L's') + L"\u2026");
}

}  // namespace
}  // namespace grimtally
#endif
