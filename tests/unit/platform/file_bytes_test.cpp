#include "platform/file_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/temp_tree.h"

namespace grimtally {
namespace {

std::string patterned(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; i += 997) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(FileBytes, ReadsTheWholeFileMappedOrNot) {
  testing::TempTree tmp;
  const std::size_t mb = std::size_t{1} << 20;
  struct Case {
    std::size_t size;
    bool mapped;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{mb - 1, false}, Case{mb, true},
                        Case{3 * mb + 1, true}}) {
    const std::string content = patterned(c.size);
    const std::string file = tmp.write("f" + std::to_string(c.size), content);
    auto bytes = readFileBytes(file);
    ASSERT_TRUE(bytes) << c.size;
    EXPECT_EQ(bytes->view(), content) << c.size;
    EXPECT_EQ(bytes->isMapped(), c.mapped) << c.size;
    // Moved, the bytes stay readable and are unmapped once, by their last owner.
    FileBytes moved = std::move(*bytes);
    EXPECT_EQ(moved.view(), content) << c.size;
    moved = FileBytes();
    EXPECT_TRUE(moved.view().empty());
  }
  // A file whose size the system reports as 0 is read to its end.
  auto proc = readFileBytes("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->view().find("Name:"), std::string_view::npos);
  auto missing = readFileBytes(tmp.path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + tmp.path("nope") + ": No such file or directory");
}

TEST(FileBytes, FileCutShortWhileMappedReadsAsZerosPastItsNewEnd) {
  testing::TempTree tmp;
  const std::size_t size = (std::size_t{3} << 20) + 123;
  const std::string content = patterned(size);
  const std::string file = tmp.write("cut", content);
  auto bytes = readFileBytes(file);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(bytes->isMapped());
  // As a writer that empties the file and starts over would leave it.
  constexpr std::size_t kKept = 5000;
  ASSERT_EQ(::truncate(file.c_str(), kKept), 0);
  const std::string_view v = bytes->view();
  ASSERT_EQ(v.size(), size);
  EXPECT_EQ(v.substr(0, kKept), std::string_view(content).substr(0, kKept));
  const std::string_view rest = v.substr(kKept);
  EXPECT_EQ(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\0')), rest.size());
  // The next read sees the file as it is now.
  auto again = readFileBytes(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), std::string_view(content).substr(0, kKept));
}

// Killed by the signal, or ended by a sanitizer that reported it (status 1 or 66); the
// children below exit with 0, 3, 4 or 5 only when they survive it.
bool endedByBusError(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
         (WEXITSTATUS(status) < 3 || WEXITSTATUS(status) > 5);
}

// SIGBUS from anywhere but a live FileBytes still ends the process.
TEST(FileBytesDeathTest, OtherBusErrorsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempTree tmp;
  const std::string mine = tmp.write("mine", patterned(std::size_t{2} << 20));
  const std::string other = tmp.write("other", patterned(1 << 16));
  auto touchCutMapping = [&] {
    auto held = readFileBytes(mine);  // the handler is in place
    if (!held || !held->isMapped()) std::exit(3);
    const int fd = ::open(other.c_str(), O_RDONLY);
    auto* p =
        static_cast<volatile const char*>(mmap(nullptr, 1 << 16, PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ::truncate(other.c_str(), 0) != 0) std::exit(3);
    std::exit(p[8192] == 'x' ? 4 : 5);
  };
  auto raiseBus = [&] {
    auto held = readFileBytes(mine);
    if (!held || !held->isMapped()) std::exit(3);
    raise(SIGBUS);
    std::exit(0);
  };
  EXPECT_EXIT(touchCutMapping(), endedByBusError, "");
  EXPECT_EXIT(raiseBus(), endedByBusError, "");
}

}  // namespace
}  // namespace grimtally
