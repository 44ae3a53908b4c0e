#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

namespace grimtally {
namespace {

#if defined(__linux__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)

long residentMb() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE) >> 20;
}

// What a finished parse leaves: tens of megabytes of small freed blocks inside the heap,
// below one block still in use, which glibc does not give back by itself.
TEST(Memory, FreedHeapPagesGoBackBetweenCycles) {
  std::vector<void*> blocks;
  for (int i = 0; i < 10000; ++i) {
    void* p = std::malloc(4000);
    std::memset(p, 1, 4000);
    blocks.push_back(p);
  }
  void* volatile keep = std::malloc(64 << 10);  // above the others, from the top of the heap
  for (void* p : blocks) std::free(p);
  const long before = residentMb();
  releaseFreeMemory();
  const long after = residentMb();
  std::free(keep);
  EXPECT_LT(after, before - 20) << "resident MB before " << before << ", after " << after;
}

#endif

TEST(Memory, LargeBuffersAreWritableToTheirEnd) {
  for (std::size_t size : {std::size_t{100}, std::size_t{2} << 20, (std::size_t{5} << 20) + 3}) {
    LargeBuffer b(size);
    std::memset(b.data(), 7, size);
    b.setSize(size);
    EXPECT_EQ(b.view().back(), 7) << size;
  }
}

}  // namespace
}  // namespace grimtally
