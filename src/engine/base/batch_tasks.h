// How the batched transforms cut a batch into pool tasks. task_grain spreads the units (rows,
// row pairs or lane groups) over about 4·T tasks; for a small batch that makes tasks of well
// under a microsecond, and handing them to T workers costs more than the work itself (a few
// microseconds on an idle machine, tens to hundreds when other processes hold the cores, since
// the caller waits for every worker it woke). So a task also holds at least kMinTaskValues
// values, which caps the threads a small batch wakes by its total work; a batch of fewer values
// runs on the calling thread alone.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/parallel_loops.h"

namespace wispen {

// Complex values (or their equivalent in work) that one task holds at least: some 5 to 10 µs of
// work, a few times the cost of waking the workers on an idle machine.
inline constexpr std::int64_t kMinTaskValues = 2048;

// Units per task for `units` units of `unit_values` values each: task_grain(cap, units), raised
// to the units that make kMinTaskValues values (never more than all units). At least 1.
std::int64_t batch_task_units(std::int64_t units, std::int64_t unit_values, std::int32_t cap);

// Calls body(t) once for every t in [0, tasks) on the pool; a single task runs directly on the
// calling thread, and counts beyond the index loop's 32-bit range run as several loops.
template <class Body>
void for_each_task(std::int64_t tasks, const Body& body) {
  if (tasks == 1) {
    body(std::int64_t{0});
    return;
  }
  for (std::int64_t first = 0; first < tasks; first += INT32_MAX) {
    const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(tasks - first, INT32_MAX));
    parallel_for_index(count, [&body, first](int i) { body(first + i); });
  }
}

// Calls body(begin, end) for consecutive blocks of `per_task` units covering [0, units), one
// pool task per block.
template <class Body>
void for_each_block(std::int64_t units, std::int64_t per_task, const Body& body) {
  if (units <= 0) return;
  const std::int64_t tasks = (units + per_task - 1) / per_task;
  for_each_task(tasks, [&](std::int64_t t) {
    const std::int64_t begin = t * per_task;
    body(begin, std::min(units, begin + per_task));
  });
}

}  // namespace wispen
