#pragma once
// Large buffers that live for one task (the parser's scratch stacks, a whole file's text),
// and the heap tuning for the records of a big file. On Linux a buffer of a huge page or more
// comes straight from mmap, the stacks with transparent huge pages asked for, so filling tens
// of megabytes costs a few hundred page faults instead of tens of thousands.
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

namespace grimtally {

enum class Pages { huge, plain };
// At least `bytes` of memory aligned to 64; throws std::bad_alloc like operator new.
// Pages::plain never asks for huge pages.
void* allocateLarge(std::size_t bytes, Pages pages = Pages::huge);
// `bytes` is the value given to allocateLarge.
void freeLarge(void* p, std::size_t bytes) noexcept;

// Called once at start-up, before any thread starts: one heap with a large top, so the
// records of a big file (tens of thousands of small heap blocks) can fill huge pages while
// a HugePageHeap lives. Does nothing where the C library offers no way to ask (or a
// sanitizer owns the heap).
void preferHugePagesForHeap();
// Called between sync cycles: when the process has grown since the last call (by a parse, or
// a buffer the heap could not place where a freed one was), the heap's free pages go back to
// the system, so an idle service stays small and flat.
void releaseFreeMemory();

// While one lives, the heap's free top is offered huge pages: without them the whole-root
// parse figure took 14 % longer and read + ParseSavedVariables 12 to 15 %. Its end takes the advice
// back, so the kernel does not fill the idle heap's sparse pages into huge ones (resident size at
// rest). One parse at a time.
class HugePageHeap {
 public:
  HugePageHeap();
  ~HugePageHeap();
  HugePageHeap(const HugePageHeap&) = delete;
  HugePageHeap& operator=(const HugePageHeap&) = delete;
};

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

// A byte buffer from allocateLarge that is filled once, such as a whole file's text. Its pages
// are plain: asking huge pages for a 50 MB file's text made the kernel compact memory for
// them, and the first --once pass took 0.32 s of CPU against 0.27 s (paired medians).
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t capacity)
      : data_(static_cast<char*>(allocateLarge(capacity, Pages::plain))), cap_(capacity) {}
  LargeBuffer(LargeBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& o) noexcept {
    if (this != &o) {
      freeLarge(data_, cap_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~LargeBuffer() { freeLarge(data_, cap_); }

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  void setSize(std::size_t n) { size_ = n; }  // at most capacity()
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace grimtally
