#include "platform/memory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace grimtally {

namespace {

// Below one huge page the ordinary heap is as quick and wastes less.
constexpr std::size_t kMapFrom = std::size_t{2} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

#if defined(__linux__)

void* allocateLarge(std::size_t bytes) {
  if (bytes < kMapFrom) return ::operator new(bytes, std::align_val_t{64});
  // Huge pages need 2 MB alignment: map a little more and give back the ends.
  const std::size_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (const std::size_t tail = kHugePage - (aligned - start)) munmap(reinterpret_cast<void*>(aligned + size), tail);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void freeLarge(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMapFrom) {
    ::operator delete(p, std::align_val_t{64});
    return;
  }
  munmap(p, (bytes + kHugePage - 1) & ~(kHugePage - 1));
}

#else

void* allocateLarge(std::size_t bytes) { return ::operator new(bytes, std::align_val_t{64}); }

void freeLarge(void* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{64}); }

#endif

}  // namespace grimtally
