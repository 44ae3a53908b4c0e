// POSIX only: tests the POSIX file adapter (/proc, utimensat, $HOME and the password database); the
// Windows form has fs_windows_test.cpp
#ifdef _WIN32
#include <gtest/gtest.h>

TEST(FileSystem, PosixOnly) {
  GTEST_SKIP() << "tests the POSIX file adapter (/proc, utimensat, $HOME and the password "
                  "database); the Windows form has fs_windows_test.cpp";
}
#else
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kNoLimit = std::size_t{1} << 30;

std::string patterned(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; i += 997) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string textOf(const Result<LargeBuffer>& r) {
  return r ? std::string(r->view()) : "error: " + r.error().text();
}

TEST(ReadFile, WholeFileAtEverySize) {
  testing::TempTree tmp;
  // Around the first guess of a size-less file, one hashing piece, and past a huge page.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 300001u, 1048576u, 3145729u}) {
    const std::string content = patterned(n);
    const std::string file = tmp.write("f" + std::to_string(n), content);
    EXPECT_EQ(textOf(readFile(file, kNoLimit)), content) << n;
    EXPECT_EQ(sha256FileHex(file, kNoLimit).value_or(""), sha256Hex(content)) << n;
  }
  EXPECT_EQ(*sha256FileHex(tmp.write("abc", "abc"), kNoLimit),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file whose size the system reports as 0 is read to its end.
  auto proc = readFile("/proc/self/status", kNoLimit);
  ASSERT_TRUE(proc) << proc.error().text();
  EXPECT_NE(proc->view().find("Name:"), std::string_view::npos);
}

// The bytes read are the reader's own: a writer that rewrites the file in place afterwards,
// same size and the old modification time put back, changes nothing the reader holds.
TEST(ReadFile, BytesReadDoNotFollowAnInPlaceRewrite) {
  testing::TempTree tmp;
  const std::string before = patterned(std::size_t{3} << 20);
  std::string after = before;
  for (char& c : after) c = c == 'x' ? 'y' : c;
  const std::string file = tmp.write("sv.lua", before);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto held = readFile(file, kNoLimit);
  ASSERT_TRUE(held);
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(held->view() == before) << "the held bytes changed with the file";
  EXPECT_TRUE(readFile(file, kNoLimit)->view() == after);
}

// Runs `read` on its own thread and fails the test (instead of hanging it) when it does not
// return in time; `unblock` then frees the thread.
template <typename Read, typename Unblock>
void expectPromptly(const std::string& what, Read read, Unblock unblock) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << what << " blocked";
    unblock();
  }
  done.get();
}

TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  testing::TempTree tmp;
  const std::string fifo = tmp.path("fifo.lua");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = tmp.path("zero.lua");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string folder = tmp.mkdir("folder");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {zero, "open " + zero + ": not a regular file"},
      {folder, "read " + folder + ": Is a directory"},
      {tmp.path("nope"), "open " + tmp.path("nope") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    expectPromptly(
        c.path,
        [&] {
          EXPECT_EQ(textOf(readFile(c.path, kNoLimit)), "error: " + c.error);
          auto hashed = sha256FileHex(c.path, kNoLimit);
          EXPECT_EQ(hashed ? *hashed : hashed.error().text(), c.error);
          auto checked = checkFileReadable(c.path, kNoLimit);
          EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
        },
        [&] { ::close(::open(fifo.c_str(), O_WRONLY)); });
  }
}

TEST(ReadFile, LimitIsRefusedWithAnErrorAtEveryReader) {
  testing::TempTree tmp;
  const std::string exact = tmp.write("exact", std::string(1000, 'e'));
  EXPECT_EQ(textOf(readFile(exact, 1000)), std::string(1000, 'e'));
  EXPECT_TRUE(sha256FileHex(exact, 1000));
  EXPECT_TRUE(checkFileReadable(exact, 1000));
  // Far larger on disk than in use: the size alone refuses it, before anything is read.
  const std::string sparse = tmp.path("sparse");
  ASSERT_EQ(::close(::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(::truncate(sparse.c_str(), std::int64_t{1} << 36), 0);
  const std::string tooLarge = "read " + sparse + ": file larger than 1000 bytes";
  EXPECT_EQ(textOf(readFile(sparse, 1000)), "error: " + tooLarge);
  EXPECT_EQ(sha256FileHex(sparse, 1000).error().text(), tooLarge);
  EXPECT_EQ(checkFileReadable(sparse, 1000).error().text(), tooLarge);
  // A file that reports no size (and so may be endless) is held to the limit as it is read.
  const std::string proc = "/proc/self/maps";
  EXPECT_EQ(textOf(readFile(proc, 16)), "error: read " + proc + ": file larger than 16 bytes");
  EXPECT_EQ(sha256FileHex(proc, 16).error().text(), "read " + proc + ": file larger than 16 bytes");
}

TEST(FileSystem, MkdirAllAndLooks) {
  testing::TempTree tmp;
  std::string deep = tmp.path("a/b/c");
  ASSERT_TRUE(mkdirAll(deep, 0755));
  ASSERT_TRUE(mkdirAll(deep, 0755)) << "an existing directory is success";
  auto dirInfo = statFile(deep);
  ASSERT_TRUE(dirInfo);
  EXPECT_TRUE(dirInfo->isDir);
  EXPECT_FALSE(dirInfo->isRegular);

  std::string file = tmp.write("a/f.txt", std::string(70000, 'z'));
  EXPECT_FALSE(mkdirAll(file, 0755)) << "a file is in the way";
  EXPECT_FALSE(mkdirAll(file + "/sub", 0755));

  // Modification times keep their nanoseconds: the stability check compares them.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto info = statFile(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 70000);
  EXPECT_FALSE(info->isDir);
  EXPECT_TRUE(info->isRegular);
  EXPECT_EQ(info->modTimeNs, 1700000000LL * 1'000'000'000 + 987654321);

  // The identity tells a file from another at the same path, and follows a second name.
  const std::string link = tmp.path("a/link.txt");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  auto same = statFile(link);
  auto other = statFile(tmp.write("a/g.txt", std::string(70000, 'z')));
  ASSERT_TRUE(same && other);
  EXPECT_EQ(same->device, info->device);
  EXPECT_EQ(same->fileIndex, info->fileIndex);
  EXPECT_EQ(other->device, info->device);
  EXPECT_NE(other->fileIndex, info->fileIndex);
  auto opened = InputFile::open(file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info().fileIndex, info->fileIndex);
  EXPECT_EQ(opened->info().modTimeNs, info->modTimeNs);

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
  EXPECT_EQ(a->handle, -1);
  EXPECT_FALSE(closeFile(*a)) << "closing twice";
  ASSERT_TRUE(closeFile(*b));

  std::string target = tmp.write("target", "old");
  ASSERT_TRUE(renameReplace(a->path, target));
  EXPECT_EQ(textOf(readFile(target, kNoLimit)), "hello");
  EXPECT_FALSE(statFile(a->path));
  ASSERT_TRUE(removeFile(b->path));

  EXPECT_FALSE(createTempFile(tmp.path("no/such/dir"), ".tmp-"));
}

TEST(FileSystem, SyncDirFlushesFoldersOnly) {
  testing::TempTree tmp;
  EXPECT_TRUE(syncDir(tmp.root()));
  EXPECT_EQ(syncDir(tmp.path("nope")).error().text(),
            "sync " + tmp.path("nope") + ": No such file or directory");
  const std::string file = tmp.write("f", "x");
  EXPECT_EQ(syncDir(file).error().text(), "sync " + file + ": Not a directory");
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
#endif
