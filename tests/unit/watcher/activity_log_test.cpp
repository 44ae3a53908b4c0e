/*
 * Checks the two ways lines leave the activity log: a bounded list shown in the status, and a
 * queue for the log file that fills only after writeTo and is emptied by takeUnwritten.
 */
#include "watcher/activity_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace grimtally {
namespace {

TEST(ActivityLog, KeepsTheNewestHundredLinesCutShort) {
  ActivityLog log;
  for (int i = 1; i <= 101; ++i) log.add(i, "info", "line " + std::to_string(i));
  ASSERT_EQ(log.entries().size(), ActivityLog::kMaxEntries);
  EXPECT_EQ(log.entries().front().Message, "line 2");
  EXPECT_EQ(log.entries().back().Message, "line 101");
  EXPECT_EQ(log.entries().back().Timestamp, 101);
  EXPECT_EQ(log.entries().back().Level, "info");

  log.add(0, "warn", std::string(10'000, 'x'));
  EXPECT_LE(log.entries().back().Message.size(), kLogMessageBytes + 3);
}

TEST(ActivityLog, LinesForTheFileOnlyOnceItIsSetAndEachOnce) {
  testing::TempTree tree;
  ActivityLog log;
  log.add(1, "info", "before the file");
  EXPECT_FALSE(log.hasUnwritten());
  EXPECT_EQ(log.filePath(), "");

  const std::string path = tree.path("grimtally-autosync.log");
  log.writeTo(std::make_shared<RotatingLogFile>(path, 1 << 20));
  EXPECT_EQ(log.filePath(), path);
  for (int i = 0; i < 150; ++i) log.add(i, "ok", "line " + std::to_string(i));
  ActivityLog::Unwritten first = log.takeUnwritten();
  ASSERT_TRUE(first.file);
  EXPECT_EQ(first.file->path(), path);
  ASSERT_EQ(first.lines.size(), 150u) << "the file gets lines the status has let go";
  EXPECT_EQ(first.lines.front().Message, "line 0");
  EXPECT_EQ(first.lines.back().Message, "line 149");
  EXPECT_FALSE(log.hasUnwritten());
  EXPECT_TRUE(log.takeUnwritten().lines.empty());
}

}  // namespace
}  // namespace grimtally
