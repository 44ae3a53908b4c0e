#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace grimtally {
namespace {

TEST(NativePaths, CleanJoinParent) {
  struct Case {
    std::string a, b, join, parentOfJoin;
  };
  const std::vector<Case> cases = {
      {"/home/u", "AppData", "/home/u/AppData", "/home/u"},
      {"/home/u/", "/AppData/", "/home/u/AppData", "/home/u"},
      {"/a//b/./c", "..", "/a/b", "/a"},
      {"/", "..", "/", "/"},
      {"/x", "../../y", "/y", "/"},
      {"rel", "../../up", "../up", ".."},
      {"a", "", "a", "."},
      {"", "b/", "b", "."},
      {".", ".", ".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(joinPath(c.a, c.b), c.join);
    EXPECT_EQ(parentDir(joinPath(c.a, c.b)), c.parentOfJoin);
  }
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(parentDir("/data/state.json"), "/data");
  EXPECT_EQ(parentDir("state.json"), ".");
  EXPECT_EQ(parentDir("/state.json"), "/");
}

TEST(FileSystem, ReadFileWholeAtEverySize) {
  testing::TempTree tmp;
  // 3 MB + 1 crosses into the mapped, huge-page path of readFileLarge.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 300001u, 3145729u}) {
    std::string content(n, 'x');
    for (std::size_t i = 0; i < n; i += 997) content[i] = static_cast<char>('a' + i % 26);
    const std::string file = tmp.write("f" + std::to_string(n), content);
    auto text = readFile(file);
    ASSERT_TRUE(text) << n;
    EXPECT_EQ(*text, content) << n;
    auto large = readFileLarge(file);
    ASSERT_TRUE(large) << n;
    EXPECT_EQ(large->view(), content) << n;
  }
  // A file whose size the file system reports as 0 is still read to its end.
  auto proc = readFile("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("Name:"), std::string::npos);
  auto procLarge = readFileLarge("/proc/self/status");
  ASSERT_TRUE(procLarge);
  EXPECT_NE(procLarge->view().find("Name:"), std::string::npos);
  EXPECT_FALSE(readFileLarge(tmp.path("nope")));
}

TEST(FileSystem, MkdirAllReadStat) {
  testing::TempTree tmp;
  std::string deep = tmp.path("a/b/c");
  ASSERT_TRUE(mkdirAll(deep, 0755));
  ASSERT_TRUE(mkdirAll(deep, 0755)) << "an existing directory is success";
  auto dirInfo = statFile(deep);
  ASSERT_TRUE(dirInfo);
  EXPECT_TRUE(dirInfo->isDir);

  std::string file = tmp.write("a/f.txt", std::string(70000, 'z'));
  EXPECT_FALSE(mkdirAll(file, 0755)) << "a file is in the way";
  EXPECT_FALSE(mkdirAll(file + "/sub", 0755));
  auto text = readFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(70000, 'z'));

  // Modification times keep their nanoseconds: the stability check compares them.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto info = statFile(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 70000);
  EXPECT_FALSE(info->isDir);
  EXPECT_EQ(info->modTimeNs, 1700000000LL * 1'000'000'000 + 987654321);

  auto missing = readFile(tmp.path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find(tmp.path("nope")), std::string::npos);
  EXPECT_FALSE(statFile(tmp.path("nope")));
  EXPECT_FALSE(removeFile(tmp.path("nope")));
}

TEST(FileSystem, TempFilesAreExclusiveAndRenamed) {
  testing::TempTree tmp;
  auto a = createTempFile(tmp.root(), ".tmp-");
  auto b = createTempFile(tmp.root(), ".tmp-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.rfind(tmp.root() + "/.tmp-", 0), 0u) << a->path;
  ASSERT_TRUE(writeAll(*a, "hello"));
  ASSERT_TRUE(syncToDisk(*a));
  ASSERT_TRUE(closeFile(*a));
  EXPECT_EQ(a->fd, -1);
  EXPECT_FALSE(closeFile(*a)) << "closing twice";
  ASSERT_TRUE(closeFile(*b));

  std::string target = tmp.write("target", "old");
  ASSERT_TRUE(renameReplace(a->path, target));
  EXPECT_EQ(readFile(target).value_or(""), "hello");
  EXPECT_FALSE(statFile(a->path));
  ASSERT_TRUE(removeFile(b->path));

  EXPECT_FALSE(createTempFile(tmp.path("no/such/dir"), ".tmp-"));
}

TEST(HomeDir, HomeThenPasswordDatabase) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/somewhere/home", 1);
  EXPECT_EQ(homeDir().value_or(""), "/somewhere/home");
  EXPECT_EQ(getEnv("HOME"), "/somewhere/home");
  // Without $HOME the password database still names a folder.
  ::unsetenv("HOME");
  auto fromDb = homeDir();
  ASSERT_TRUE(fromDb) << fromDb.error().text();
  EXPECT_FALSE(fromDb->empty());
  EXPECT_EQ(getEnv("HOME"), "");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace grimtally
