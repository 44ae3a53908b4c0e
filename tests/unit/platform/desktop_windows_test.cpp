// The Windows desktop integration as a player meets it (the folder dialog, login start, the
// browser), and every argument must reach a child unchanged through the Windows command line.
#include <gtest/gtest.h>

#ifndef _WIN32
TEST(DesktopWindows, WindowsOnly) { GTEST_SKIP() << "tests the Windows form of the desktop"; }
#else
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "platform/desktop_windows.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/wide.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

// How the child's C runtime splits the command line it is given.
std::vector<std::string> childArgs(const std::vector<std::string>& argv) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(widen(windowsCommandLine(argv)).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}

// The top-level window of this process whose owner is the folder dialog's unseen owner, once
// it is shown (a test program beside this one may show its own).
HWND waitForFolderDialog() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    HWND found = nullptr;
    EnumWindows(
        [](HWND w, LPARAM out) -> BOOL {
          wchar_t cls[64] = {};
          HWND owner = GetWindow(w, GW_OWNER);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (owner && pid == GetCurrentProcessId() && GetClassNameW(owner, cls, 64) &&
              std::wstring(cls) == kFolderDialogOwnerClass && IsWindowVisible(w)) {
            *reinterpret_cast<HWND*>(out) = w;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// The dialog as a player uses it: it opens in the start folder given, in front of every other
// window (its owner is topmost), and gives back the folder chosen there, non-ASCII letters and
// all. Chosen here by typing a name relative to the start folder, as the player may.
TEST(DesktopWindows, FolderDialogOpensInFrontAndGivesTheChosenFolder) {
  testing::TempTree t;
  const std::string start = t.mkdir("Spiele (Wörld) 游戏");
  const std::string forever = t.mkdir("Spiele (Wörld) 游戏/World of Warcraft/_forever_");
  t.write("Spiele (Wörld) 游戏/World of Warcraft/_forever_/Wow.exe", "");
  const std::string wtf = t.mkdir("Spiele (Wörld) 游戏/World of Warcraft/_forever_/WTF");
  struct Case {
    std::string startIn;  // the custom path the page has
    std::wstring typed;   // what the player types before choosing
    std::string want;
  };
  const Case cases[] = {
      {start, L"World of Warcraft\\_forever_", forever},
      // A file as the custom path: the dialog opens in its folder.
      {t.path("Spiele (Wörld) 游戏/World of Warcraft/_forever_/Wow.exe"), L"WTF", wtf},
      {"", widen(forever), forever},
  };
  for (const Case& c : cases) {
    auto picked = std::async(std::launch::async, [&] { return PickFolderDialog(c.startIn); });
    HWND dlg = waitForFolderDialog();
    ASSERT_NE(dlg, nullptr) << "no folder dialog owned by the unseen owner";
    wchar_t title[128] = {};
    GetWindowTextW(dlg, title, 128);
    EXPECT_EQ(narrow(title), "Select your World of Warcraft _forever_ folder");
    EXPECT_TRUE(GetWindowLongW(GetWindow(dlg, GW_OWNER), GWL_EXSTYLE) & WS_EX_TOPMOST);
    SetDlgItemTextW(dlg, 1152, c.typed.c_str());
    SendMessageW(GetDlgItem(dlg, IDOK), BM_CLICK, 0, 0);
    if (picked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog did not close on the choice of " << narrow(c.typed);
      PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
    }
    auto r = picked.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want) << c.startIn;
  }
}

TEST(DesktopWindows, CancelledFolderDialogGivesNothing) {
  auto picked = std::async(std::launch::async, [] { return PickFolderDialog(""); });
  HWND dlg = waitForFolderDialog();
  ASSERT_NE(dlg, nullptr);
  PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
  ASSERT_EQ(picked.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the dialog did not close on Cancel";
  auto r = picked.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "");
}

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr wchar_t kValue[] = L"GrimtallyAutoSync";

std::optional<std::wstring> runValue() {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

bool hasApprovedMark() {
  return RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, kValue, RRF_RT_ANY, nullptr, nullptr,
                      nullptr) == ERROR_SUCCESS;
}

// As Task Manager's Startup tab writes it: 02 for on, 03 and the time for off.
void markInTaskManager(bool enabled) {
  BYTE mark[12] = {static_cast<BYTE>(enabled ? 0x02 : 0x03), 0, 0, 0, 0x11, 0x22, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kValue, REG_BINARY, mark, sizeof mark),
            ERROR_SUCCESS);
}

// The login start as the registry holds it, read afresh at every look, whoever changed it.
TEST(DesktopWindows, AutoStartFollowsTheRegistry) {
  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(IsAutoStartEnabled());
  EXPECT_TRUE(SetAutoStart(false)) << "switching off what is off is no failure";

  ASSERT_TRUE(SetAutoStart(true));
  ASSERT_TRUE(SetAutoStart(true)) << "switching on twice overwrites";
  const std::string exe = executablePath().value();
  EXPECT_EQ(runValue(), widen("\"" + exe + "\" --background"));
  EXPECT_TRUE(IsAutoStartEnabled());

  markInTaskManager(true);
  EXPECT_TRUE(IsAutoStartEnabled()) << "an entry Task Manager marks as on";
  markInTaskManager(false);
  EXPECT_FALSE(IsAutoStartEnabled()) << "an entry switched off in Task Manager";
  EXPECT_TRUE(runValue()) << "Task Manager leaves the Run value";

  ASSERT_TRUE(SetAutoStart(true));
  EXPECT_FALSE(hasApprovedMark()) << "switching on clears Task Manager's switch-off";
  EXPECT_TRUE(IsAutoStartEnabled());

  // An uninstaller (or the user) removes the value behind the running program's back.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValue), ERROR_SUCCESS);
  EXPECT_FALSE(IsAutoStartEnabled());

  ASSERT_TRUE(SetAutoStart(true));
  markInTaskManager(false);
  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(runValue());
  EXPECT_FALSE(hasApprovedMark());
}

// The page's address goes, unchanged, to the user's web browser: under Wine the shell hands it
// to winebrowser, which is pointed here at a stand-in that writes down what it was given.
// Anything but a web address is refused before the shell could open it as a file or program.
TEST(DesktopWindows, OpenBrowserHandsTheAddressToTheBrowser) {
  const char* inputs = std::getenv("GRIMTALLY_TEST_INPUTS");
  ASSERT_NE(inputs, nullptr) << "GRIMTALLY_TEST_INPUTS is not set";
  const std::string browser = cat(inputs, "/browser/open-url");
  const std::string opened = cat(inputs, "/browser/opened.txt");
  (void)removeFile(opened);
  const std::wstring key = L"Software\\Wine\\WineBrowser";
  const std::wstring list = widen(browser);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Browsers", REG_SZ, list.c_str(),
                            static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const Status st = OpenBrowser("http://127.0.0.1:47821/?a=1&b=%20");
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       st && seen.empty() && std::chrono::steady_clock::now() < until;) {
    if (auto text = readFile(opened, 4096)) seen = std::string(trimSpace(text->view()));
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Browsers");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(seen, "http://127.0.0.1:47821/?a=1&b=%20");

  for (const char* bad : {"C:\\Windows\\System32\\calc.exe", "file:///C:/x", "calc"}) {
    EXPECT_FALSE(OpenBrowser(bad)) << bad;
  }
}

// Start on Login switched on from the console twin's service starts the GUI program beside it.
TEST(DesktopWindows, LoginStartsTheGuiProgramBesideTheTwin) {
  testing::TempTree t;
  const std::string twin = t.write("both/grimtally-autosync.com", "");
  const std::string gui = t.write("both/grimtally-autosync.exe", "");
  const std::string alone = t.write("alone/grimtally-autosync.com", "");
  EXPECT_EQ(loginProgram(twin), gui);
  EXPECT_EQ(loginProgram(gui), gui);
  EXPECT_EQ(loginProgram(alone), alone) << "with no GUI program beside it, the twin itself";
}

TEST(DesktopWindows, CommandLineQuotingRoundTrips) {
  const std::vector<std::string> argv = {
      "reg",
      "add",
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      "/d",
      "\"C:\\Program Files (x86)\\Grimtally\\grimtally-autosync.exe\" --background",
      "ends with a backslash\\",
      "two\\\\\"quotes\"",
      "",
      "tab\there"};
  EXPECT_EQ(childArgs(argv), argv);
}

}  // namespace
}  // namespace grimtally
#endif
