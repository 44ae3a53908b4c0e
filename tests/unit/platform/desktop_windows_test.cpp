// The Windows desktop integration: what Wine cannot run (PowerShell's folder dialog) is
// checked as the exact argument list, and every argument must reach the child unchanged
// through the Windows command line.
#include <gtest/gtest.h>

#ifndef _WIN32
TEST(DesktopWindows, WindowsOnly) { GTEST_SKIP() << "tests the Windows form of the desktop"; }
#else
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/desktop_windows.h"
#include "platform/process.h"
#include "platform/wide.h"

namespace grimtally {
namespace {

constexpr const char* kScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
    "Add-Type -AssemblyName System.Windows.Forms; "
    "$d = New-Object System.Windows.Forms.FolderBrowserDialog; "
    "$d.Description = 'Select your World of Warcraft _forever_ folder'; "
    "$d.ShowNewFolderButton = $false; "
    "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { "
    "Write-Output $d.SelectedPath }";

// How the child's C runtime splits the command line it is given.
std::vector<std::string> childArgs(const std::vector<std::string>& argv) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(widen(windowsCommandLine(argv)).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}

TEST(DesktopWindows, FolderDialogArgumentList) {
  const std::vector<std::string> want = {"powershell", "-NoProfile", "-STA", "-WindowStyle",
                                         "Hidden",     "-Command",   kScript};
  EXPECT_EQ(folderDialogCommand(""), want);
  EXPECT_EQ(childArgs(want), want);
}

// A start folder travels as Base64 of its UTF-16 text: quotes, dollars and non-ASCII letters
// in it can never become part of the script's code.
TEST(DesktopWindows, FolderDialogStartFolderIsData) {
  const std::string folder = "C:\\Games (x86)\\Zéd's \"$(rm)\" 中文";
  const auto argv = folderDialogCommand(folder);
  ASSERT_EQ(argv.size(), 7u);
  const std::string& script = argv[6];
  const std::string prefix =
      "$start = [System.Text.Encoding]::Unicode.GetString([Convert]::FromBase64String('";
  ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
  const std::size_t end = script.find("'", prefix.size());
  const std::string b64 = script.substr(prefix.size(), end - prefix.size());
  EXPECT_EQ(
      b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  DWORD size = 0;
  ASSERT_TRUE(
      CryptStringToBinaryA(b64.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
  std::string bytes(size, '\0');
  ASSERT_TRUE(CryptStringToBinaryA(b64.c_str(), 0, CRYPT_STRING_BASE64,
                                   reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr));
  const std::wstring utf16(reinterpret_cast<const wchar_t*>(bytes.data()), size / 2);
  EXPECT_EQ(narrow(utf16), folder);
  EXPECT_NE(script.find("$d.SelectedPath = $start; if ($d.ShowDialog()"), std::string::npos);
  EXPECT_EQ(childArgs(argv), argv);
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
