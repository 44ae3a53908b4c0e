#include "platform/file_watch.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// windows.h first: dbt.h needs its types.
#include <dbt.h>

#include "platform/wide.h"
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// Long enough for a loaded machine to deliver an event, short enough to wait for a miss.
constexpr auto kSeen = 5s;
constexpr auto kMissed = 300ms;

bool changeWithin(FileWatch& w, Clock::duration d) {
  return !w.waitForChange(Context::background(), Clock::now() + d).empty();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller starts to wait.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(FileWatch, FolderThatCannotBeWatchedIsReportedWithItsReason) {
  TempTree t;
  const std::string good = t.write("SavedVariables/Grimtally.lua", "x");
  const std::string missing = t.path("gone/SavedVariables/Grimtally.lua");
  FileWatch w;
  auto unwatched = w.watchFiles({good, missing});
  ASSERT_EQ(unwatched.size(), std::size_t{1});
  EXPECT_EQ(unwatched[0].folder, nativepath::dir(missing));
  EXPECT_FALSE(unwatched[0].reason.empty());
  // Asked again, it is reported again: the caller decides what to say only once.
  EXPECT_EQ(w.watchFiles({good, missing}).size(), std::size_t{1});
}

#if defined(__linux__) || defined(_WIN32)

TEST(FileWatch, SeesTheWaysTheGameSaves) {
  const std::pair<const char*, std::function<void(const std::string&)>> saves[] = {
      {"a new file renamed over the old one",
       [](const std::string& path) {
         writeFile(path + ".tmp", "new");
         std::filesystem::rename(path + ".tmp", path);
       }},
      {"the old file rewritten in place", [](const std::string& path) { writeFile(path, "new"); }},
      {"the old file removed and written anew",
       [](const std::string& path) {
         std::filesystem::remove(path);
         writeFile(path, "new");
       }},
  };
  for (const auto& [how, save] : saves) {
    SCOPED_TRACE(how);
    TempTree t;
    const std::string file = t.write("A/SavedVariables/Grimtally.lua", "old");
    const std::string beside = t.write("A/SavedVariables/Emberhollow.lua", "old");
    const std::string elsewhere = t.write("B/SavedVariables/Grimtally.lua", "old");
    FileWatch w;
    ASSERT_TRUE(w.watchFiles({file, beside, elsewhere}).empty());
    save(file);
    // Only the file saved is named, as it was given.
    EXPECT_EQ(w.waitForChange(Context::background(), Clock::now() + kSeen),
              std::vector<std::string>{file});
  }
}

TEST(FileWatch, OtherFilesAndFilesNoLongerFollowedAreNotReported) {
  TempTree t;
  const std::string file = t.write("SavedVariables/Grimtally.lua", "old");
  FileWatch w;
  ASSERT_TRUE(w.watchFiles({file}).empty());
  writeFile(t.path("SavedVariables/Blizzard_Other.lua"), "other");
  EXPECT_FALSE(changeWithin(w, kMissed));

  ASSERT_TRUE(w.watchFiles({}).empty());
  writeFile(file, "new");
  EXPECT_FALSE(changeWithin(w, kMissed));

  // Followed again, and a folder replaced meanwhile is followed as it is now.
  std::filesystem::remove_all(t.path("SavedVariables"));
  const std::string again = t.write("SavedVariables/Grimtally.lua", "again");
  ASSERT_TRUE(w.watchFiles({again}).empty());
  writeFile(again, "newer");
  EXPECT_TRUE(changeWithin(w, kSeen));
}

#ifdef _WIN32
// The handle this process holds open on `folder` (the watch's own), found by what it refers to;
// null when there is none.
HANDLE handleOpenOn(const std::string& folder) {
  HANDLE probe =
      CreateFileW(widen(folder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION want{};
  const bool known = probe != INVALID_HANDLE_VALUE && GetFileInformationByHandle(probe, &want);
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  if (!known) return nullptr;
  for (std::uintptr_t v = 4; v < 65536; v += 4) {
    const auto h = reinterpret_cast<HANDLE>(v);
    BY_HANDLE_FILE_INFORMATION got{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &got) &&
        got.dwVolumeSerialNumber == want.dwVolumeSerialNumber &&
        got.nFileIndexHigh == want.nFileIndexHigh && got.nFileIndexLow == want.nFileIndexLow) {
      return h;
    }
  }
  return nullptr;
}

// This process's window for the system's device questions: a test program running beside this
// one has its own, and a question sent there would release that program's folder.
HWND deviceWindowOfThisProcess() {
  for (HWND w = nullptr;
       (w = FindWindowExW(HWND_MESSAGE, w, L"GrimtallyAutoSyncFolderWatch", nullptr)) != nullptr;) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

// "Safely remove" of a drive asks each program holding something open on it: the watch lets go
// of the folder at once (its files are then found by the poll), and watches it again once the
// removal is called off. The system's question is asked here as the system would.
TEST(FileWatch, AFolderIsLetGoOfWhenItsDriveIsToBeRemoved) {
  TempTree t;
  const std::string file = t.write("USB/SavedVariables/Grimtally.lua", "old");
  const std::string folder = nativepath::dir(file);
  FileWatch w;
  ASSERT_TRUE(w.watchFiles({file}).empty());
  HANDLE dir = handleOpenOn(folder);
  ASSERT_NE(dir, nullptr) << "the watch holds no handle on the folder";
  HWND device = deviceWindowOfThisProcess();
  ASSERT_NE(device, nullptr) << "no window for the system's device questions";
  DEV_BROADCAST_HANDLE which{};
  which.dbch_size = sizeof which;
  which.dbch_devicetype = DBT_DEVTYP_HANDLE;
  which.dbch_handle = dir;
  EXPECT_EQ(SendMessageW(device, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE,
                         reinterpret_cast<LPARAM>(&which)),
            TRUE)
      << "the removal is refused";
  EXPECT_EQ(handleOpenOn(folder), nullptr) << "the folder is still held open";
  auto unwatched = w.watchFiles({file});
  ASSERT_EQ(unwatched.size(), 1u);
  EXPECT_EQ(unwatched[0].reason, "its drive is being removed");
  writeFile(file, "new");
  EXPECT_FALSE(changeWithin(w, kMissed));

  SendMessageW(device, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVEFAILED,
               reinterpret_cast<LPARAM>(&which));
  EXPECT_TRUE(w.watchFiles({file}).empty()) << "not watched again after the removal was called off";
  writeFile(file, "newer");
  EXPECT_TRUE(changeWithin(w, kSeen));
}
#endif

TEST(FileWatch, WaitEndsWithItsContext) {
  TempTree t;
  FileWatch w;
  ASSERT_TRUE(w.watchFiles({t.write("SavedVariables/Grimtally.lua", "x")}).empty());
  const Context ctx = Context::withCancel(Context::background());
  std::thread cancel([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  EXPECT_TRUE(w.waitForChange(ctx, Clock::time_point::max()).empty());
  cancel.join();
}

#endif

}  // namespace
}  // namespace grimtally
