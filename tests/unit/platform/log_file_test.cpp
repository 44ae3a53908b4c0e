/*
 * Checks the text of log lines and how a size-limited log file grows, rotates and copes with
 * places it cannot write. formatLogLine takes calendar fields, while append takes seconds since
 * the epoch and converts them itself, so the tests use the first to work out what the second must
 * have written. append reports no failure, so its effect is judged from the files on disk or from
 * its returning in time.
 */
#include "platform/log_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>

#include "support/run_program.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using testing::slurp;
using testing::TempTree;

TEST(LogFile, LineFormat) {
  EXPECT_EQ(formatLogLine(2026, 1, 2, 3, 4, 5, "info", "Custom WoW path set to /g"),
            "2026-01-02 03:04:05 info Custom WoW path set to /g\n");
  // Each CR and each LF becomes one space, so \r\n leaves two and the entry stays on one line.
  EXPECT_EQ(formatLogLine(2026, 12, 31, 23, 59, 59, "error", "two\nlines\r\nhere"),
            "2026-12-31 23:59:59 error two lines  here\n");
}

TEST(LogFile, AppendsInLocalTimeOwnerOnly) {
  TempTree t;
  RotatingLogFile log(t.path("a.log"), 1 << 20);
  const std::int64_t when = 1'766'000'000;
  log.append(when, "ok", "first");
  log.append(when + 61, "warn", "second");
  const std::time_t t0 = when, t1 = when + 61;
  std::tm a{}, b{};
#ifdef _WIN32
  localtime_s(&a, &t0);
  localtime_s(&b, &t1);
#else
  ::localtime_r(&t0, &a);
  ::localtime_r(&t1, &b);
#endif
  auto line = [](const std::tm& tm, const char* level, const char* msg) {
    // tm counts years from 1900 and months from 0.
    return formatLogLine(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, level, msg);
  };
  EXPECT_EQ(slurp(t.path("a.log")), line(a, "ok", "first") + line(b, "warn", "second"));
#ifndef _WIN32  // Windows has no permission bits
  struct stat st {};
  ASSERT_EQ(::stat(t.path("a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// A line that would take the file past its limit moves it to .1 first; an older .1 goes.
TEST(LogFile, RotatesKeepingTwoFiles) {
  TempTree t;
  const std::string path = t.path("a.log");
  // Each message has four characters, so each line is 30 bytes and the limit is 90. Entries 0 to 2
  // fill it exactly; 3 moves them to .1, and 6 puts 3 to 5 there in their place, which leaves 6
  // and 7 in the current file.
  const std::size_t lineSize = formatLogLine(2026, 1, 1, 0, 0, 0, "info", "x 00").size();
  RotatingLogFile log(path, static_cast<std::int64_t>(lineSize * 3));
  for (int i = 0; i < 8; ++i) log.append(1'766'000'000, "info", "x 0" + std::to_string(i));
  auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  const std::string current = slurp(path), older = slurp(path + ".1");
  EXPECT_EQ(count(current), 2);
  EXPECT_EQ(count(older), 3);
  EXPECT_NE(current.find("x 07"), std::string::npos);
  EXPECT_NE(older.find("x 03"), std::string::npos);
  EXPECT_NE(older.find("x 05"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  EXPECT_LE(std::filesystem::file_size(path), lineSize * 3);
}

#ifndef _WIN32  // Windows has no FIFOs among files
// A FIFO where the log belongs costs the entry, not the program: nothing waits for a reader.
TEST(LogFile, FifoInItsPlaceDoesNotBlock) {
  TempTree t;
  const std::string path = t.path("a.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  RotatingLogFile log(path, 1 << 20);
  auto done = std::async(std::launch::async, [&] { log.append(1'766'000'000, "info", "x"); });
  // Opening the read end releases an append stuck in its open; without that, get() below would
  // hang the run after the failure is recorded.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "append blocked on a FIFO";
    ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
  }
  done.get();
}
#endif

TEST(LogFile, UnwritableFolderIsIgnored) {
  TempTree t;
  t.write("file", "x");
  // The log's parent is a regular file here, so creating the log fails whatever rights the user
  // has.
  RotatingLogFile log(t.path("file/a.log"), 100);
  log.append(1'766'000'000, "info", "lost, and nothing breaks");
  EXPECT_FALSE(std::filesystem::exists(t.path("file/a.log")));
}

}  // namespace
}  // namespace grimtally
