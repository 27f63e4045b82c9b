#include "common/worker_pool.h"

#include <algorithm>
#include <chrono>

#include "common/os/cpu_pause.h"
#include "common/os/cpu_topology.h"
#include "common/os/fork_hooks.h"

namespace wispen {
namespace {

constexpr auto kSpinWindow = std::chrono::milliseconds(20);
// For this long after a thread starts waiting it only pauses between polls; after that it also
// yields its processor every kPollsPerYield polls. A yield is a system call, a microsecond or
// more on a virtual machine, and a waiter inside one sees its flag late, so that a run that
// follows the last within microseconds (the steps of one transform) waited for every thread to
// come back: a run of one empty task per thread took 1.9-2.3 µs on two threads with a yield from
// the start and 0.7 µs with this window, 2.1-2.4 and 1.7 µs on four. The window is short because
// while it lasts a waiter keeps its processor from any other thread that needs it: with every
// processor also busy spinning for another runtime, a run on eight threads took 13 µs against 8.
constexpr auto kEagerWindow = std::chrono::microseconds(5);
constexpr std::uint32_t kPollsPerYield = 16;

thread_local bool t_pool_worker_flag = false;

// The pauses and yields of one wait (see kEagerWindow).
class SpinWait {
 public:
  explicit SpinWait(std::chrono::steady_clock::time_point begin)
      : eager_end_(begin + kEagerWindow) {}
  // One pause, and every kPollsPerYield calls a yield once the eager window is over; true
  // when it yielded.
  bool poll() {
    os::cpu_pause();
    if (++polls_ % kPollsPerYield != 0) return false;
    if (eager_ && std::chrono::steady_clock::now() < eager_end_) return false;
    eager_ = false;
    std::this_thread::yield();
    return true;
  }

 private:
  std::chrono::steady_clock::time_point eager_end_;
  std::uint32_t polls_ = 0;
  bool eager_ = true;
};

// The pool, published by compare-and-swap rather than a guarded static: a child forked while
// another thread was creating it must not wait for a thread that no longer exists.
std::atomic<WorkerPool*> g_pool{nullptr};
std::atomic<bool> g_fork_hook_registered{false};

// In a forked child the old pool's workers are gone and its mutexes may be held by threads
// that no longer exist; it is abandoned (never touched or destroyed) and a new one is made.
void forget_pool_in_child() {
  g_pool.store(nullptr, std::memory_order_relaxed);
}

void register_fork_hook_once() {
  if (g_fork_hook_registered.exchange(true)) return;
  if (!os::run_in_child_after_fork(&forget_pool_in_child)) g_fork_hook_registered.store(false);
}

}  // namespace

bool pool_worker_flag() noexcept {
  return t_pool_worker_flag;
}

WorkerPool& WorkerPool::instance() {
  if (WorkerPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  const std::uint32_t hardware = os::hardware_thread_count();
  const auto slots = static_cast<std::int32_t>(std::clamp<std::uint32_t>(hardware, 1, INT32_MAX));
  std::unique_ptr<WorkerPool> fresh(new WorkerPool(slots));
  register_fork_hook_once();
  WorkerPool* expected = nullptr;
  if (g_pool.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();  // never destroyed
  }
  return *expected;  // another thread won; the unused pool has no threads yet
}

WorkerPool::WorkerPool(std::int32_t slots)
    : slot_count(slots),
      start_flags(new WorkerSlot[static_cast<std::size_t>(slots)]),
      done_flags(new WorkerSlot[static_cast<std::size_t>(slots)]),
      ranges(new TaskRange[static_cast<std::size_t>(slots)]) {}

void WorkerPool::run(std::int32_t ntasks, std::int32_t nthreads, const Task* fn) {
  if (ntasks < 1) return;
  std::lock_guard<std::mutex> dispatch(dispatch_mutex);

  const std::int32_t want = std::min(std::max(nthreads - 1, 0), ntasks - 1);
  const std::int32_t target = std::min(slot_count - 1, want);
  while (static_cast<std::int32_t>(workers.size()) < target) {
    const auto index = static_cast<std::int32_t>(workers.size());
    workers.emplace_back([this, index] { worker_loop(index); });
  }
  const std::int32_t used = std::min(static_cast<std::int32_t>(workers.size()), want);

  task = fn;
  error = nullptr;
  participants = used + 1;
  for (std::int32_t p = 0; p < participants; ++p) {
    ranges[p].next.store(std::int64_t(ntasks) * p / participants, std::memory_order_relaxed);
    ranges[p].end = std::int64_t(ntasks) * (p + 1) / participants;
  }
  for (std::int32_t i = 0; i < used; ++i) done_flags[i].flag.store(0, std::memory_order_relaxed);
  if (used > 0) {
    {
      std::lock_guard<std::mutex> lock(flag_mutex);
      for (std::int32_t i = 0; i < used; ++i) {
        start_flags[i].flag.store(1, std::memory_order_release);
      }
    }
    wake.notify_all();
  }

  t_pool_worker_flag = true;
  drain_tasks(0);
  t_pool_worker_flag = false;
  wait_for_workers(used);

  task = nullptr;
  if (error) {
    const std::exception_ptr first = error;
    std::rethrow_exception(first);
  }
}

void WorkerPool::drain_tasks(std::int32_t participant) noexcept {
  for (std::int32_t k = 0; k < participants; ++k) {
    TaskRange& range = ranges[(participant + k) % participants];
    // A plain load first: an exhausted range's line stays shared among the threads that
    // look at it, where an addition would move it to each of them in turn.
    if (range.next.load(std::memory_order_relaxed) >= range.end) continue;
    for (;;) {
      const std::int64_t i = range.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= range.end) break;
      try {
        (*task)(static_cast<int>(i));
      } catch (...) {
        for (std::int32_t p = 0; p < participants; ++p) {
          ranges[p].next.store(ranges[p].end, std::memory_order_relaxed);
        }
        std::lock_guard<std::mutex> lock(flag_mutex);
        if (!error) error = std::current_exception();
      }
    }
  }
}

void WorkerPool::wait_for_workers(std::int32_t used) const noexcept {
  SpinWait spin(std::chrono::steady_clock::now());
  for (std::int32_t i = 0; i < used; ++i) {
    while (done_flags[i].flag.load(std::memory_order_acquire) != 1) spin.poll();
  }
}

void WorkerPool::sleep_until_started(std::int32_t index) {
  std::unique_lock<std::mutex> lock(flag_mutex);
  wake.wait(lock, [&] { return start_flags[index].flag.load(std::memory_order_acquire) != 0; });
}

void WorkerPool::worker_loop(std::int32_t index) {
  t_pool_worker_flag = true;
  std::atomic<std::int32_t>& start = start_flags[index].flag;
  for (;;) {
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + kSpinWindow;
    SpinWait spin(begin);
    while (start.load(std::memory_order_acquire) == 0) {
      if (spin.poll() && std::chrono::steady_clock::now() >= deadline) {
        sleep_until_started(index);
        break;
      }
    }
    start.store(0, std::memory_order_relaxed);
    drain_tasks(index + 1);
    done_flags[index].flag.store(1, std::memory_order_release);
  }
}

}  // namespace wispen
