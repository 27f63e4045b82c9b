// The parallel loops every CPU computation runs through. They are synchronous: they return when
// all work is done and rethrow the first exception a task threw. The calling thread always
// takes part, and a loop started from inside a task runs inline on that thread, so a task may
// call any loop (or any engine routine that uses one) without deadlock.
#pragma once

#include <cstdint>
#include <functional>

namespace wispen {

using IndexTask = std::function<void(int)>;
using RangeTask = std::function<void(std::int64_t, std::int64_t)>;

// Calls fn(i) exactly once for each i in 0..n-1 with up to min(T, n) threads; nothing for n < 1.
// Runs inline, in index order, when that count is 1 or when called from inside a task.
void parallel_for_index(std::int32_t n, const IndexTask& fn);

// Calls fn(begin, end) on disjoint ranges covering 0..n-1 with up to min(chunks, max_threads)
// threads, chunks = ceil(n / grain) (n when grain < 1); the work is split into
// min(16 x threads, chunks) tasks of ceil(n / tasks) items. One call fn(0, n) when one thread
// suffices or when called from inside a task; nothing for n <= 0.
void parallel_for_range(std::int64_t n, std::int64_t grain, std::int32_t max_threads,
                        const RangeTask& fn);

// parallel_for_range with grain 1 and capped_thread_count(thread_setting, requested, cap)
// threads, the cap being the hardware threads of all core classes on a hybrid processor and
// the automatic count elsewhere.
void parallel_for_range_capped(std::int64_t n, std::int32_t requested_threads, const RangeTask& fn);

// Threads of the capped loop: the setting when positive, else min(requested, cap) when a count
// is requested, else the cap.
std::int32_t capped_thread_count(std::int32_t setting, std::int32_t requested,
                                 std::int32_t cap) noexcept;

// The cap of the capped loop from the topology counts: max(hardware threads, 1) on a hybrid
// processor (performance_core_cpus >= 1), else the automatic count.
std::int32_t capped_loop_cap(std::int32_t performance_core_cpus, std::uint32_t hardware_threads,
                             std::int32_t default_count) noexcept;

}  // namespace wispen
