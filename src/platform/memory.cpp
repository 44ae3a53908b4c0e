#include "platform/memory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define GRIMTALLY_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GRIMTALLY_SANITIZED_HEAP 1
#endif

#if defined(__linux__) && defined(__GLIBC__) && !defined(GRIMTALLY_SANITIZED_HEAP)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#define GRIMTALLY_GLIBC_HEAP 1
#endif

namespace grimtally {

namespace {

// Below one huge page the ordinary heap is as quick and wastes less.
constexpr std::size_t kMapFrom = std::size_t{2} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

#if defined(__linux__)

void* allocateLarge(std::size_t bytes, Pages pages) {
  if (bytes < kMapFrom) return ::operator new (bytes, std::align_val_t{64});
  // Huge pages need 2 MB alignment: map a little more and give back the ends.
  const std::size_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* raw =
      mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (const std::size_t tail = kHugePage - (aligned - start))
    munmap(reinterpret_cast<void*>(aligned + size), tail);
  if (pages == Pages::huge) madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void freeLarge(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMapFrom) {
    ::operator delete (p, std::align_val_t{64});
    return;
  }
  munmap(p, (bytes + kHugePage - 1) & ~(kHugePage - 1));
}

#else

void* allocateLarge(std::size_t bytes, Pages) {
  return ::operator new (bytes, std::align_val_t{64});
}

void freeLarge(void* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t{64}); }

#endif

#if defined(GRIMTALLY_GLIBC_HEAP)

namespace {

constexpr std::size_t kHeapReserve = std::size_t{64} << 20;

struct AddressRange {
  std::uintptr_t start = 0;
  std::uintptr_t stop = 0;
};

// Grows the heap by its top pad, which it then keeps, and asks for huge pages over it.
AddressRange adviseHeapTop() {
  const auto from = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* volatile grow = std::malloc(1 << 20);  // volatile: the pair is not optimised away
  std::free(grow);
  const auto to = reinterpret_cast<std::uintptr_t>(sbrk(0));
  AddressRange r{(from + kHugePage - 1) & ~(kHugePage - 1), to & ~(kHugePage - 1)};
  if (r.stop <= r.start) return {};
  madvise(reinterpret_cast<void*>(r.start), r.stop - r.start, MADV_HUGEPAGE);
  return r;
}

// Takes the advice back over what is still heap; what lies above its top is gone already.
void unadvise(AddressRange r) {
  const std::uintptr_t stop =
      std::min(r.stop, reinterpret_cast<std::uintptr_t>(sbrk(0)) & ~(kHugePage - 1));
  if (stop > r.start) madvise(reinterpret_cast<void*>(r.start), stop - r.start, MADV_NOHUGEPAGE);
}

std::mutex adviceMu;
AddressRange advised;  // guarded by adviceMu; empty while no parse runs

}  // namespace

void preferHugePagesForHeap() {
  // glibc's own switch for this is read only from the environment at start-up.
  mallopt(M_ARENA_MAX, 1);  // one heap: the worker threads' blocks land in the advised range too
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TOP_PAD, kHeapReserve);
}

HugePageHeap::HugePageHeap() {
  std::lock_guard lock(adviceMu);
  advised = adviseHeapTop();
}

HugePageHeap::~HugePageHeap() {
  std::lock_guard lock(adviceMu);
  unadvise(advised);
  advised = {};
}

namespace {

long residentBytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

void releaseFreeMemory() {
  // A trim after every idle cycle would only repeat the same calls, so it waits until the
  // process has grown. Not by much: the minute's full hash of an unchanged file takes a fresh
  // 1 MiB buffer that the freed one next to it cannot hold, and without a trim each left its
  // pages behind, a megabyte more every minute or two.
  constexpr long kGrowth = long{512} << 10;
  static std::atomic<long> afterLastTrim{0};
  if (residentBytes() < afterLastTrim.load() + kGrowth) return;
  malloc_trim(0);
  afterLastTrim.store(residentBytes());
}

#else

void preferHugePagesForHeap() {}
void releaseFreeMemory() {}
HugePageHeap::HugePageHeap() {}
HugePageHeap::~HugePageHeap() {}

#endif

}  // namespace grimtally
