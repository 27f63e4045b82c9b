/*
 * Splits a count of items into indexed tasks for the shared worker pool, or runs them on the
 * calling thread when one thread is enough or the caller is already inside a task. The capped
 * range loop only picks a thread count and passes it to the plain range loop, which cuts the items
 * into up to 16 tasks per thread. Those tasks refer to the caller's function and to a struct on
 * the stack, which holds because the pool's run returns only after its workers are done.
 */
#include "common/parallel_loops.h"

#include <algorithm>
#include <atomic>

#include "common/ceil_div.h"
#include "common/os/cpu_topology.h"
#include "common/thread_settings.h"
#include "common/worker_pool.h"

namespace wispen {
namespace {

// The capped loop's cap, computed once per process (lock-free, so a forked child never waits
// on a computation that a vanished thread had started).
std::int32_t process_cap() {
  static std::atomic<std::int32_t> cached{0};
  std::int32_t value = cached.load(std::memory_order_acquire);
  if (value >= 1) return value;
  const std::int32_t computed = capped_loop_cap(
      performance_core_cpu_count(), os::hardware_thread_count(), default_thread_count());
  if (cached.compare_exchange_strong(value, computed, std::memory_order_acq_rel)) return computed;
  return value;
}

}  // namespace

void parallel_for_index(std::int32_t n, const IndexTask& fn) {
  if (n < 1) return;
  const std::int32_t threads = std::min(effective_thread_count(), n);
  // A nested dispatch would lock the pool's dispatch mutex, which the outer run still holds, so a
  // thread inside a task loops here itself.
  if (threads > 1 && !pool_worker_flag()) {
    WorkerPool::instance().run(n, threads, &fn);
    return;
  }
  for (std::int32_t i = 0; i < n; ++i) fn(i);
}

void parallel_for_range(std::int64_t n, std::int64_t grain, std::int32_t max_threads,
                        const RangeTask& fn) {
  if (n <= 0) return;
  const std::int64_t chunks = grain >= 1 ? ceil_div(n, grain) : n;
  const std::int64_t threads = std::min<std::int64_t>(chunks, max_threads);
  if (threads <= 1 || pool_worker_flag()) {
    fn(0, n);
    return;
  }
  const std::int64_t tasks = std::min({16 * threads, chunks, std::int64_t{INT32_MAX}});
  const std::int64_t size = ceil_div(n, tasks);
  // The chunk task refers to the caller's function; nothing is copied.
  struct Split {
    const RangeTask& fn;
    std::int64_t n;
    std::int64_t size;
  } split{fn, n, size};
  // Rounding the size up can leave trailing tasks empty: n = 100, grain 1 and 3 threads give 48
  // tasks of 3 items, so task 33 takes only item 99 and tasks 34 to 47 return at once.
  const IndexTask chunk = [&split](int i) {
    std::int64_t begin = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(i), split.size, &begin)) return;
    if (begin >= split.n) return;
    // Compared by subtraction, since begin + size could overflow for n near the 64-bit limit.
    const std::int64_t end = split.size >= split.n - begin ? split.n : begin + split.size;
    split.fn(begin, end);
  };
  WorkerPool::instance().run(static_cast<std::int32_t>(tasks), static_cast<std::int32_t>(threads),
                             &chunk);
}

void parallel_for_range_capped(std::int64_t n, std::int32_t requested_threads,
                               const RangeTask& fn) {
  const std::int32_t setting = thread_setting.load();
  // The cap is only needed (and the topology only read) when the setting is automatic.
  const std::int32_t threads =
      setting >= 1 ? setting : capped_thread_count(setting, requested_threads, process_cap());
  parallel_for_range(n, 1, threads, fn);
}

std::int32_t capped_thread_count(std::int32_t setting, std::int32_t requested,
                                 std::int32_t cap) noexcept {
  if (setting >= 1) return setting;
  if (requested >= 1) return std::min(requested, cap);
  return cap;
}

std::int32_t capped_loop_cap(std::int32_t performance_core_cpus, std::uint32_t hardware_threads,
                             std::int32_t default_count) noexcept {
  if (performance_core_cpus >= 1) {
    // Clamped before the cast, so 0 becomes 1 and a huge count cannot turn negative.
    return static_cast<std::int32_t>(std::clamp<std::uint32_t>(hardware_threads, 1, INT32_MAX));
  }
  return default_count;
}

}  // namespace wispen
