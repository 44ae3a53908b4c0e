#include "platform/file_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "platform/fs.h"

namespace grimtally {
namespace {

// Below this, copying costs less than setting up and tearing down a mapping.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;

// The mappings live now, for the SIGBUS handler. A slot is claimed, then given its end, then
// its start; the handler reads the start first, so it never sees a half-written slot.
struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
constexpr int kSlots = 64;
Slot slots[kSlots];
struct sigaction previousBus {};
std::uintptr_t pageSize = 4096;

// A fault in a live mapping means its file shrank: the rest of the mapping becomes zero
// pages and the read goes on. mmap is a plain system call, safe to make here.
void onBus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& s : slots) {
    const std::uintptr_t b = s.begin.load(std::memory_order_acquire);
    const std::uintptr_t e = s.end.load(std::memory_order_acquire);
    if (b == 0 || at < b || at >= e) continue;
    const std::uintptr_t page = at & ~(pageSize - 1);
    void* zeros = mmap(reinterpret_cast<void*>(page), e - page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) return;
  }
  // Not one of ours: whoever handled SIGBUS before handles it now.
  if ((previousBus.sa_flags & SA_SIGINFO) != 0 && previousBus.sa_sigaction != nullptr) {
    previousBus.sa_sigaction(sig, info, context);
    return;
  }
  if (previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
    previousBus.sa_handler(sig);
    return;
  }
  // The default action: a fault repeats when the handler returns, a sent signal is sent again.
  sigaction(SIGBUS, &previousBus, nullptr);
  if (info->si_code <= 0) raise(sig);
}

bool installBusHandler() {
  static const bool installed = [] {
    pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, &previousBus) == 0;
  }();
  return installed;
}

// False when every slot is taken: the file is then read instead.
bool claimSlot(const char* p, std::size_t n) {
  for (Slot& s : slots) {
    if (s.claimed.exchange(true, std::memory_order_acq_rel)) continue;
    s.end.store(reinterpret_cast<std::uintptr_t>(p) + n, std::memory_order_release);
    s.begin.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
    return true;
  }
  return false;
}

void releaseSlot(const char* p) {
  for (Slot& s : slots) {
    if (s.begin.load(std::memory_order_acquire) != reinterpret_cast<std::uintptr_t>(p)) continue;
    s.begin.store(0, std::memory_order_release);
    s.end.store(0, std::memory_order_release);
    s.claimed.store(false, std::memory_order_release);
    return;
  }
}

}  // namespace

FileBytes::FileBytes(FileBytes&& o) noexcept
    : read_(std::move(o.read_)),
      mapped_(std::exchange(o.mapped_, nullptr)),
      mappedSize_(std::exchange(o.mappedSize_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  if (this != &o) {
    unmap();
    read_ = std::move(o.read_);
    mapped_ = std::exchange(o.mapped_, nullptr);
    mappedSize_ = std::exchange(o.mappedSize_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() { unmap(); }

void FileBytes::unmap() noexcept {
  if (!mapped_) return;
  releaseSlot(mapped_);
  munmap(const_cast<char*>(mapped_), mappedSize_);
  mapped_ = nullptr;
  mappedSize_ = 0;
}

Result<FileBytes> readFileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error(cat("open ", path, ": ", std::strerror(errno))));
  struct stat st {};
  const bool mappable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<std::uint64_t>(st.st_size) >= kMapFrom && installBusHandler();
  if (mappable) {
    const auto n = static_cast<std::size_t>(st.st_size);
    int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
    flags |= MAP_POPULATE;  // the whole file is read at once: one call instead of a fault per page
#endif
    void* p = mmap(nullptr, n, PROT_READ, flags, fd, 0);
    if (p != MAP_FAILED) {
      if (claimSlot(static_cast<const char*>(p), n)) {
        ::close(fd);
        FileBytes out;
        out.mapped_ = static_cast<const char*>(p);
        out.mappedSize_ = n;
        return out;
      }
      munmap(p, n);
    }
  }
  ::close(fd);
  auto read = readFileLarge(path);
  if (!read) return fail(read.error());
  return FileBytes(std::move(*read));
}

}  // namespace grimtally
