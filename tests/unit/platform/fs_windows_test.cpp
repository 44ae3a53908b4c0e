// The Windows forms of the file system and of the stop notifications: the game must be able
// to write and replace a file the companion has open, UTF-8 paths reach the UTF-16 API, and a
// log-off stops the service in order.
#include <gtest/gtest.h>

#ifndef _WIN32
TEST(FileSystemWindows, WindowsOnly) { GTEST_SKIP() << "tests the Windows forms"; }
#else
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/fs.h"
#include "platform/glob.h"
#include "platform/stop_signals.h"
#include "platform/wide.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

HANDLE openAsTheGame(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(FileSystemWindows, ReadsWhileTheGameHoldsTheFileOpenForWriting) {
  TempTree t;
  const std::string path = t.write("Grimtally.lua", "GrimtallyDB = {}\n");
  HANDLE game = openAsTheGame(path, GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);
  auto text = readFile(path, 1 << 20);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->view(), "GrimtallyDB = {}\n");
  auto hash = sha256FileHex(path, 1 << 20);
  EXPECT_TRUE(hash) << hash.error().text();
  CloseHandle(game);
}

// While the companion reads a file, the game may open it for writing, cut it short, rewrite
// it and delete it: the read handle shares all three. (Renaming another file over it waits
// for the handle to close, as Windows refuses to replace an open file whatever its sharing.)
TEST(FileSystemWindows, TheGameRewritesAndDeletesAFileTheCompanionHasOpen) {
  TempTree t;
  const std::string path = t.write("Grimtally.lua", std::string(100000, 'a'));
  auto open = InputFile::open(path);
  ASSERT_TRUE(open) << open.error().text();
  char first[10];
  ASSERT_EQ(open->read(first, sizeof first).value_or(0), sizeof first);

  HANDLE game = openAsTheGame(path, GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(game, INVALID_HANDLE_VALUE) << "the game could not open the file for writing";
  EXPECT_TRUE(SetEndOfFile(game)) << "the game could not cut it short";
  DWORD wrote = 0;
  EXPECT_TRUE(WriteFile(game, "GrimtallyDB = {}\n", 17, &wrote, nullptr));
  CloseHandle(game);
  auto now = readFile(path, 1 << 20);
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->view(), "GrimtallyDB = {}\n");
  EXPECT_TRUE(DeleteFileW(widen(path).c_str())) << "delete: " << lastWindowsErrorText();
}

// A save may hold the file without sharing it: every way of reading then fails as busy, which
// the pipeline takes for a save in progress, not a failure. (A locked range is busy the same
// way, but Wine does not enforce such locks against reads, so it is not tried here.)
TEST(FileSystemWindows, AFileTheGameHoldsWithoutSharingIsBusy) {
  TempTree t;
  const std::string path = t.write("Grimtally.lua", std::string(100000, 'a'));
  HANDLE game = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);
  auto open = InputFile::open(path);
  ASSERT_FALSE(open);
  EXPECT_TRUE(isFileBusy(open.error())) << open.error().text();
  auto whole = readFile(path, 1 << 20);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(isFileBusy(whole.error())) << whole.error().text();
  auto hash = sha256FileHex(path, 1 << 20);
  ASSERT_FALSE(hash);
  EXPECT_TRUE(isFileBusy(hash.error())) << hash.error().text();
  auto readable = checkFileReadable(path, 1 << 20);
  ASSERT_FALSE(readable);
  EXPECT_TRUE(isFileBusy(readable.error())) << readable.error().text();
  EXPECT_TRUE(statFile(path)) << "its size and time can still be looked at";
  CloseHandle(game);
  EXPECT_TRUE(readFile(path, 1 << 20)) << "once the game lets go it reads";

  auto missing = readFile(t.path("absent.lua"), 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(isFileBusy(missing.error())) << "a missing file is not a save in progress";
}

// An antivirus scan or the search indexer holds state.json for a moment (without delete
// sharing, so nothing may be renamed over it): the save waits for it instead of failing. Held
// for good, the save fails and the old content stays.
TEST(FileSystemWindows, ASaveOverAFileHeldForAMomentWaitsForIt) {
  TempTree t;
  const std::string path = t.write("state.json", "old");
  auto holdTarget = [&] {
    return CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE scanner = holdTarget();
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  std::thread scan([scanner] {
    std::this_thread::sleep_for(150ms);  // the moment a scan takes
    CloseHandle(scanner);
  });
  const Status saved = writeFileAtomic(path, "new", 0600);
  scan.join();
  EXPECT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(readFile(path, 64)->view(), "new");

  scanner = holdTarget();
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  const Status refused = writeFileAtomic(path, "newer", 0600);
  CloseHandle(scanner);
  EXPECT_FALSE(refused);
  EXPECT_EQ(readFile(path, 64)->view(), "new");
  EXPECT_EQ(expandGlob(t.path(".tmp-*")), std::vector<std::string>{}) << "the temporary is left";
}

// Discovery probes D: to G: every cycle: a letter with no drive behind it is passed over at
// once, without a look at the path.
TEST(FileSystemWindows, ADriveLetterWithNoDriveIsNotLookedAt) {
  const DWORD drives = GetLogicalDrives();
  char absent = 0;
  for (char c = 'D'; c <= 'Y' && !absent; ++c) {
    if (!(drives & (1u << (c - 'A')))) absent = c;
  }
  ASSERT_NE(absent, 0) << "every drive letter is taken";
  struct Case {
    std::string path;
    bool answers;
  };
  const Case cases[] = {
      {std::string(1, absent) + ":\\Games\\World of Warcraft\\_forever_", false},
      {std::string(1, static_cast<char>(absent + 'a' - 'A')) + ":\\Games", false},
      {"C:\\Program Files (x86)\\World of Warcraft\\_forever_", true},
      {"relative\\folder", true},
      {"\\\\server\\share\\World of Warcraft", true},
  };
  for (const Case& c : cases) EXPECT_EQ(volumeAnswers(c.path), c.answers) << c.path;
}

// A game folder deep enough to pass MAX_PATH is reached in the extended-length form, whatever
// the system's long-path setting.
TEST(FileSystemWindows, PathsPastMaxPathWork) {
  TempTree t;
  std::string rel = "Spiele (Wörld) 游戏";
  while (t.path(rel).size() < 300) rel += "/" + std::string(40, 'd');
  const std::string dir = t.path(rel + "/WTF/Account/ZOË/SavedVariables");
  ASSERT_TRUE(mkdirAll(dir, 0755));
  const std::string file = dir + "\\Grimtally.lua";
  ASSERT_GT(file.size(), 300u);
  ASSERT_TRUE(writeFileAtomic(file, "GrimtallyDB = {}\n", 0600));
  EXPECT_EQ(readFile(file, 64)->view(), "GrimtallyDB = {}\n");
  auto info = statFile(file);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->size, 17);
  EXPECT_TRUE(sha256FileHex(file, 64));
  EXPECT_EQ(expandGlob(t.path(rel + "/WTF/Account/*/SavedVariables/Grimtally.lua")),
            std::vector<std::string>{file});
  EXPECT_EQ(resolvedPath(file), file);
  EXPECT_TRUE(removeFile(file));
  EXPECT_FALSE(statFile(file));
}

// Whom a file's own access list lets in, and whether it also takes what its folder gives.
struct Access {
  bool ownListOnly = false;
  std::vector<std::string> allowed;  // "user", "SYSTEM", "Administrators" or another SID
};

Access accessOf(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  Access out;
  if (GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.ownListOnly = (control & SE_DACL_PROTECTED) != 0;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE user[256];
  DWORD size = sizeof user;
  GetTokenInformation(token, TokenUser, user, size, &size);
  CloseHandle(token);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) ||
        ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      continue;
    }
    PSID sid = &ace->SidStart;
    if (EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
      out.allowed.push_back("user");
    } else if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      out.allowed.push_back("SYSTEM");
    } else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      out.allowed.push_back("Administrators");
    } else {
      out.allowed.push_back("another");
    }
  }
  LocalFree(sd);
  return out;
}

// The data folder and its files (0700, 0600 on POSIX systems) have an access list of their own,
// whatever the folder above lets in: the access token of the local API is among them.
TEST(FileSystemWindows, PrivateFilesHaveTheirOwnAccessList) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    GTEST_SKIP() << "Wine keeps no access list of a file's own: it takes and then forgets one";
  }
  TempTree t;
  const std::vector<std::string> owner = {"user", "SYSTEM", "Administrators"};
  const std::string dir = t.path("data");
  ASSERT_TRUE(mkdirAll(dir, 0700));
  Access folder = accessOf(dir);
  EXPECT_TRUE(folder.ownListOnly);
  EXPECT_EQ(folder.allowed, owner);

  const std::string token = dir + "\\api_token";
  ASSERT_TRUE(writeFileAtomic(token, "secret", 0600));
  Access file = accessOf(token);
  EXPECT_TRUE(file.ownListOnly);
  EXPECT_EQ(file.allowed, owner);

  ASSERT_TRUE(chmodPath(token, 0644));
  EXPECT_FALSE(accessOf(token).ownListOnly) << "0644 takes what the folder gives";
  ASSERT_TRUE(chmodPath(token, 0600));
  EXPECT_TRUE(accessOf(token).ownListOnly);

  const std::string open = t.path("open");
  ASSERT_TRUE(mkdirAll(open, 0755));
  EXPECT_FALSE(accessOf(open).ownListOnly);
}

TEST(FileSystemWindows, NonAsciiPathsReachTheSystem) {
  TempTree t;
  const std::string dir = t.mkdir("Zéd 中文 (x)/WTF/Account/Ærwyn/SavedVariables");
  const std::string path =
      t.write("Zéd 中文 (x)/WTF/Account/Ærwyn/SavedVariables/Grimtally.lua", "GrimtallyDB = {}\n");
  // The folder holds exactly the name as written, in UTF-16.
  WIN32_FIND_DATAW found{};
  HANDLE f = FindFirstFileW(widen(t.path("Zéd 中文 (x)")).c_str(), &found);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(narrow(found.cFileName), "Zéd 中文 (x)");
  FindClose(f);
  auto info = statFile(path);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->isRegular);
  EXPECT_EQ(info->size, 17);
  EXPECT_EQ(expandGlob(t.path("Zéd 中文 (x)/WTF/Account/*/SavedVariables/Grimtally.lua")),
            std::vector<std::string>{path});
  EXPECT_TRUE(readFile(path, 1 << 20));
  EXPECT_TRUE(writeFileAtomic(t.path("Zéd 中文 (x)/state.json"), "{}", 0600));
  EXPECT_EQ(readFile(t.path("Zéd 中文 (x)/state.json"), 64)->view(), "{}");
}

// Log-off and shut-down reach a windowless program only through a window. The session ends
// when WM_ENDSESSION's handler returns, so that handler waits for the orderly stop.
TEST(StopSignalsWindows, EndOfSessionStopsInOrder) {
  StopSignals signals;
  const Context svc = Context::withCancel(Context::background());
  HWND w = FindWindowW(L"GrimtallyAutoSyncSession", nullptr);
  ASSERT_NE(w, nullptr) << "no hidden session window";
  EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);

  auto ended = std::async(std::launch::async,
                          [w] { SendMessageW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF); });
  EXPECT_TRUE(signals.wait(svc)) << "the end of the session did not ask the service to stop";
  EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout)
      << "the session went on before the service had stopped";
  signals.stopped();
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

// The installer's request: a close of the hidden window stops the service in order, and the
// window stays (the installer waits for the process, not for the window).
TEST(StopSignalsWindows, CloseOfTheHiddenWindowStopsTheService) {
  StopSignals signals;
  const Context svc = Context::withCancel(Context::background());
  HWND w = FindWindowW(L"GrimtallyAutoSyncSession", nullptr);
  ASSERT_NE(w, nullptr) << "no hidden session window";
  ASSERT_TRUE(PostMessageW(w, WM_CLOSE, 0, 0));
  EXPECT_TRUE(signals.wait(svc));
  EXPECT_TRUE(IsWindow(w));
}

TEST(StopSignalsWindows, WaitEndsWithTheServiceContext) {
  StopSignals signals;
  const Context svc = Context::withCancel(Context::background());
  std::thread quit([svc] {
    std::this_thread::sleep_for(100ms);
    svc.cancel();
  });
  EXPECT_FALSE(signals.wait(svc));
  quit.join();
}

}  // namespace
}  // namespace grimtally
#endif
