// writeFileAtomic and the removal of the temporaries that killed writes leave behind.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/temp_tree.h"

// The flushes and renames the code under test makes, in order, while `recording` is on.
// Defined here, these take the place of the C library's for this test program only (POSIX:
// the Windows form calls the system, not the C library).
#ifndef _WIN32
namespace {
std::mutex eventsMu;
bool recording = false;
std::vector<std::string> events;

void record(std::string event) {
  std::lock_guard lock(eventsMu);
  if (recording) events.push_back(std::move(event));
}

std::string pathOfFd(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}
}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  record("fsync " + pathOfFd(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  record(std::string("rename ") + from + " " + to);
  return real(from, to);
}
#endif

namespace grimtally {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

std::string readText(const std::string& path) {
  auto r = readFile(path, 1 << 20);
  return r ? std::string(r->view()) : std::string("<unreadable>");
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : namesIn(dir)) {
    if (name.rfind(".tmp-", 0) == 0) out.push_back(name);
  }
  return out;
}

#ifndef _WIN32
unsigned permOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

unsigned currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}
#endif

TEST(WriteFileAtomic, SuccessPaths) {
  TempTree tmp;
  // Missing parents are created.
  std::string deep = tmp.path("a/b/c/file.txt");
  ASSERT_TRUE(writeFileAtomic(deep, "one", 0600));
  EXPECT_EQ(readText(deep), "one");
  // An existing file is replaced, and takes the requested bits rather than keeping its own
  // (Windows has no permission bits: only the contents are checked there).
  std::string target = tmp.path("t.json");
  tmp.write("t.json", "old content that is longer");
#ifndef _WIN32
  EXPECT_EQ(permOf(tmp.path("a/b")), 0755u & ~currentUmask());
  ::chmod(target.c_str(), 0644);
#endif
  ASSERT_TRUE(writeFileAtomic(target, "new", 0600));
  EXPECT_EQ(readText(target), "new");
#ifndef _WIN32
  EXPECT_EQ(permOf(target), 0600u);
#endif
  ASSERT_TRUE(writeFileAtomic(target, "", 0640));
  EXPECT_EQ(readText(target), "");
#ifndef _WIN32
  EXPECT_EQ(permOf(target), 0640u);
#endif
  EXPECT_TRUE(tempFilesIn(tmp.root()).empty());
}

// The content reaches the disk before the rename, and the rename itself after it: without
// the folder's flush a power cut could bring back the old file after a committed save.
TEST(WriteFileAtomic, FlushesTheFileThenRenamesThenFlushesTheFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "records the C library's fsync and rename, which the Windows form does not call";
#else
  TempTree tmp;
  const std::string target = tmp.path("state.json");
  tmp.write("state.json", "old");
  {
    std::lock_guard lock(eventsMu);
    events.clear();
    recording = true;
  }
  const Status st = writeFileAtomic(target, "new", 0600);
  std::vector<std::string> seen;
  {
    std::lock_guard lock(eventsMu);
    recording = false;
    seen = events;
  }
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
  const std::string prefix = "fsync " + tmp.path(".tmp-");
  ASSERT_EQ(seen[0].rfind(prefix, 0), 0u) << seen[0];
  const std::string temp = seen[0].substr(6);
  EXPECT_EQ(seen[1], "rename " + temp + " " + target);
  EXPECT_EQ(seen[2], "fsync " + tmp.root());
  EXPECT_EQ(readText(target), "new");
#endif
}

TEST(WriteFileAtomic, ParentIsAFile) {
  TempTree tmp;
  tmp.write("plain", "keep");
  auto st = writeFileAtomic(tmp.path("plain/state.json"), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(readText(tmp.path("plain")), "keep");
  EXPECT_TRUE(tempFilesIn(tmp.root()).empty());
}

TEST(WriteFileAtomic, RenameFailsOnNonEmptyDirectory) {
  TempTree tmp;
  fs::create_directories(tmp.path("state.json/inner"));
  tmp.write("state.json/inner/f", "keep");
  auto st = writeFileAtomic(tmp.path("state.json"), "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("state.json"), std::string::npos) << st.error().text();
  EXPECT_EQ(readText(tmp.path("state.json/inner/f")), "keep");
  EXPECT_TRUE(tempFilesIn(tmp.root()).empty()) << "temporary file left behind";
}

TEST(WriteFileAtomic, EmptyDirectoryInTheWayIsReplaced) {
  // The first rename fails; removing the target and renaming again succeeds.
  TempTree tmp;
  tmp.mkdir("state.json");
  ASSERT_TRUE(writeFileAtomic(tmp.path("state.json"), "new", 0600));
  EXPECT_EQ(readText(tmp.path("state.json")), "new");
  EXPECT_TRUE(tempFilesIn(tmp.root()).empty());
}

TEST(WriteFileAtomic, FailedWriteLeavesTargetAndNoTemp) {
  // A file-size limit makes the write itself fail; done in a child so the limit and the
  // ignored signal do not outlive the check.
#ifdef _WIN32
  GTEST_SKIP() << "needs fork and a file-size limit (setrlimit), which Windows does not have";
#else
  TempTree tmp;
  std::string target = tmp.path("state.json");
  tmp.write("state.json", "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      16, 16
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = writeFileAtomic(target, std::string(4096, 'x'), 0600);
    ::_exit(st ? 10 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "write beyond the size limit reported success";
  EXPECT_EQ(readText(target), "old");
  EXPECT_TRUE(tempFilesIn(tmp.root()).empty()) << "temporary file left behind";
#endif
}

TEST(RemoveStaleTempFiles, OnlyOurOwnNamesUntouchedForTheIdleTime) {
  TempTree tmp;
  const auto now = std::chrono::system_clock::now();
  auto touch = [&](const std::string& path, std::chrono::seconds age) {
#ifdef _WIN32
    // 100 ns ticks since 1601, as the system keeps file times.
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch())
                .count() /
            100 +
        116444736000000000LL;
    const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const std::wstring wide(path.begin(), path.end());
    HANDLE h = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;  // a folder opens only with backup semantics
    EXPECT_TRUE(SetFileTime(h, nullptr, &ft, &ft)) << path;
    CloseHandle(h);
#else
    const auto at =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch())
            .count();
    const struct timespec t = {static_cast<time_t>(at / 1'000'000'000),
                               static_cast<long>(at % 1'000'000'000)};
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
#endif
  };
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {".tmp-1234567890", seconds(3600), true},
      {".tmp-0", seconds(601), true},
      {".tmp-42", seconds(590), false},  // another instance may be writing it now
      {".tmp-", seconds(3600), false},
      {".tmp-12345678901", seconds(3600), false},  // more digits than our numbers have
      {".tmp-12a", seconds(3600), false},
      {"x.tmp-12", seconds(3600), false},
      {"state.json", seconds(3600), false},
  };
  for (const Case& c : cases) touch(tmp.write(c.name, "content"), c.age);
  touch(tmp.mkdir(".tmp-77"), seconds(3600));  // a folder is never ours
  removeStaleTempFiles(tmp.root(), std::chrono::minutes(10));
  std::vector<std::string> want = {".tmp-77"};
  for (const Case& c : cases) {
    if (!c.removed) want.push_back(c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(tmp.root()), want);
  removeStaleTempFiles(tmp.path("missing"), std::chrono::minutes(10));  // nothing to do
}

}  // namespace
}  // namespace grimtally
