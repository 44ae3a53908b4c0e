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

long residentKb() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE) >> 10;
}

// Freed blocks inside the heap, below one still in use, which glibc does not give back by
// itself: what a finished parse leaves, and what an idle cycle's hash buffer left once the
// heap put the next one elsewhere.
TEST(Memory, FreedHeapPagesGoBackBetweenCycles) {
  preferHugePagesForHeap();  // as the program starts: blocks up to 32 MB come from the heap
  struct Case {
    const char* what;
    int count;
    std::size_t size;
  };
  const Case cases[] = {{"a parse's small blocks", 10000, 4000},
                        {"an idle cycle's hash buffer", 1, std::size_t{1} << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    releaseFreeMemory();
    std::vector<void*> blocks;
    for (int i = 0; i < c.count; ++i) {
      void* p = std::malloc(c.size);
      std::memset(p, 1, c.size);
      blocks.push_back(p);
    }
    void* volatile keep = std::malloc(64 << 10);  // above the others, from the top of the heap
    for (void* p : blocks) std::free(p);
    const long freedKb = static_cast<long>(c.count * c.size >> 10);
    const long before = residentKb();
    releaseFreeMemory();
    const long after = residentKb();
    std::free(keep);
    EXPECT_LT(after, before - freedKb * 9 / 10)
        << "resident KB before " << before << ", after " << after;
  }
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
