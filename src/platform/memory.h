#pragma once
// Large buffers that live for one task (a parse tree, its scratch stacks). On Linux they
// come straight from mmap with transparent huge pages asked for, so filling tens of
// megabytes costs a few hundred page faults instead of tens of thousands.
#include <cstddef>
#include <new>

namespace grimtally {

// At least `bytes` of memory aligned to 64; throws std::bad_alloc like operator new.
void* allocateLarge(std::size_t bytes);
// `bytes` is the value given to allocateLarge.
void freeLarge(void* p, std::size_t bytes) noexcept;

// A std::allocator for vectors that may grow large.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { freeLarge(p, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

}  // namespace grimtally
