// The task size rule of the batched transforms.
#include "engine/base/batch_tasks.h"

#include "common/work_split.h"

namespace wispen {

std::int64_t batch_task_units(std::int64_t units, std::int64_t unit_values, std::int32_t cap) {
  const std::int64_t values = std::max<std::int64_t>(unit_values, 1);
  const std::int64_t least = std::min((kMinTaskValues + values - 1) / values, units);
  // A batch below one task's minimum is one task, without asking for the thread count.
  if (least == units) return std::max<std::int64_t>(units, 1);
  const std::int64_t grain = task_grain(cap, units);
  return std::max({grain, least, std::int64_t{1}});
}

}  // namespace wispen
