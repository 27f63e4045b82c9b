#include "common/os/mapped_read_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "common/os/fork_hooks.h"

namespace wispen::os {

namespace {

// One watched range. The handler reads the table without locks: a slot counts only while its
// state is kLive, which is stored (release) after begin and end and cleared before them.
struct Slot {
  std::atomic<int> state{0};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> changed{false};
};
constexpr int kFree = 0;
constexpr int kClaimed = 1;
constexpr int kLive = 2;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the SIGBUS handler reads the table, which needs lock-free atomics");

Slot table[kMaxWatchedRanges];

// Held while the handler is installed and `previous` written. A plain flag rather than a mutex,
// so that a child forked while another thread held it can simply clear it.
std::atomic<bool> installing{false};
// The SIGBUS disposition that was in place before ours; the handler passes on what is not ours.
struct sigaction previous {};
// The page size, read once before the handler can run (sysconf is not async-signal-safe).
std::atomic<std::uintptr_t> page_bytes{4096};
// Nonzero while the handler calls the previous handler; a SIGBUS that arrives meanwhile (the
// previous handler raising it again, possibly back into ours) ends the process the default way.
std::atomic<int> passing_on{0};

void end_by_default(int signal_number, const siginfo_t* info) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  // A fault returns to the access, which faults again and now ends the process; a signal sent
  // by kill or raise is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(signal_number);
}

void pass_on(int signal_number, siginfo_t* info, void* context) {
  const struct sigaction before = previous;
  const bool has_function = (before.sa_flags & SA_SIGINFO)
                                ? before.sa_sigaction != nullptr
                                : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN;
  if (has_function && passing_on.fetch_add(1) == 0) {
    if (before.sa_flags & SA_SIGINFO) {
      before.sa_sigaction(signal_number, info, context);
    } else {
      before.sa_handler(signal_number);
    }
    passing_on.fetch_sub(1);
    return;
  }
  if (has_function) passing_on.fetch_sub(1);
  if (!has_function && before.sa_handler == SIG_IGN && info != nullptr && info->si_code <= 0) {
    return;  // a sent SIGBUS that was ignored before us stays ignored
  }
  end_by_default(signal_number, info);
}

// Serves a fault inside a watched range with zero pages from the faulting page to the range's
// end; true when it did.
bool serve_with_zeros(std::uintptr_t address) {
  const std::uintptr_t page = page_bytes.load(std::memory_order_relaxed);
  for (Slot& slot : table) {
    if (slot.state.load(std::memory_order_acquire) != kLive) continue;
    const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
    const std::uintptr_t end = slot.end.load(std::memory_order_relaxed);
    if (address < begin || address >= end) continue;
    const std::uintptr_t first = address & ~(page - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(first), end - first, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) return false;
    slot.changed.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void on_sigbus(int signal_number, siginfo_t* info, void* context) {
  // si_code above 0: raised by the kernel for an access; si_addr is the faulting address.
  if (info != nullptr && info->si_code > 0 &&
      serve_with_zeros(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    return;
  }
  pass_on(signal_number, info, context);
}

void release_install_flag_in_child() {
  installing.store(false, std::memory_order_relaxed);
}

class InstallLock {
 public:
  InstallLock() {
    static const bool hooked = run_in_child_after_fork(&release_install_flag_in_child);
    static_cast<void>(hooked);
    while (installing.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~InstallLock() { installing.store(false, std::memory_order_release); }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
};

// Makes ours the SIGBUS handler, keeping the one found as `previous`; false when it cannot.
bool ensure_handler() {
  const InstallLock lock;
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &on_sigbus) return true;
  page_bytes.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
  previous = current;
  struct sigaction ours {};
  ours.sa_sigaction = &on_sigbus;
  sigemptyset(&ours.sa_mask);
  // SA_NODEFER: a SIGBUS raised again by the previous handler arrives at once (and ends the
  // process through `passing_on`) instead of waiting, blocked, until ours returns.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
  return ::sigaction(SIGBUS, &ours, nullptr) == 0;
}

}  // namespace

MappedReadGuard::MappedReadGuard(MappedReadGuard&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

MappedReadGuard& MappedReadGuard::operator=(MappedReadGuard&& other) noexcept {
  if (this != &other) {
    unwatch();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

bool MappedReadGuard::watch(const void* base, std::size_t bytes) {
  unwatch();
  if (base == nullptr || bytes == 0 || !ensure_handler()) return false;
  const std::uintptr_t page = page_bytes.load(std::memory_order_relaxed);
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t end = begin + (bytes + page - 1) / page * page;
  for (int i = 0; i < kMaxWatchedRanges; ++i) {
    Slot& slot = table[i];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
      continue;
    }
    slot.begin.store(begin, std::memory_order_relaxed);
    slot.end.store(end, std::memory_order_relaxed);
    slot.changed.store(false, std::memory_order_relaxed);
    slot.state.store(kLive, std::memory_order_release);
    slot_ = i;
    return true;
  }
  return false;
}

void MappedReadGuard::unwatch() noexcept {
  if (slot_ < 0) return;
  Slot& slot = table[slot_];
  slot.state.store(kClaimed, std::memory_order_release);
  slot.begin.store(0, std::memory_order_relaxed);
  slot.end.store(0, std::memory_order_relaxed);
  slot.state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

bool MappedReadGuard::changed() const noexcept {
  return slot_ >= 0 && table[slot_].changed.load(std::memory_order_relaxed);
}

}  // namespace wispen::os
