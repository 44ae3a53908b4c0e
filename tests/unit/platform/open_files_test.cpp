// The service raises its soft limit on open descriptors toward the hard one at start.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "platform/process.h"

namespace grimtally {
namespace {

#ifndef _WIN32
TEST(OpenFileLimit, RaisedTowardTheHardLimitAndNoFurther) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 300) {
    GTEST_SKIP() << "the hard limit (" << before.rlim_max << ") leaves nothing to raise";
  }
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const rlim_t hard = before.rlim_max;
  const std::size_t want = hard == RLIM_INFINITY || hard > 4096 ? 4096 : hard;
  EXPECT_EQ(raiseOpenFileLimit(4096), want);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, want);
  EXPECT_EQ(now.rlim_max, before.rlim_max);
  // Never lowered: a limit above what is asked stays.
  EXPECT_EQ(raiseOpenFileLimit(300), want);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}
#else
TEST(OpenFileLimit, NoneOnWindows) { EXPECT_EQ(raiseOpenFileLimit(4096), 0u); }
#endif

}  // namespace
}  // namespace grimtally
