#include "engine/fft/planned/step_slices.h"

#include <algorithm>

#include "common/os/cpu_caches.h"
#include "common/thread_settings.h"
#include "common/worker_pool.h"
#include "engine/base/table_cache.h"

namespace wispen {

namespace {

// long_row_parts with rows from `bound` bytes splitting on four threads or more.
int row_parts(std::int64_t row_bytes, std::int64_t bound) {
  if (row_bytes < bound || pool_worker_flag() || inside_table_lookup()) return 1;
  const int threads = std::min(effective_thread_count(), kMaxStepSlices);
  return threads >= 4 || (threads >= 2 && row_bytes >= (512 << 10)) ? threads : 1;
}

}  // namespace

int long_row_parts(std::int64_t row_bytes) {
  return row_parts(row_bytes, 256 << 10);
}

// The shortest planned row that ever splits (planned_row_split_bytes).
constexpr std::int64_t kShortestSplitRow = 128 << 10;

std::int64_t planned_row_split_bytes(int n, std::int64_t level2_bytes) {
  if (level2_bytes > (512 << 10) && level2_bytes <= (1 << 20)) return kShortestSplitRow;
  return n % 16 != 0 ? kShortestSplitRow : (256 << 10);
}

int planned_row_parts(int n, std::int64_t row_bytes) {
  // The size test comes first: most rows are short, and they need not look at the caches.
  if (row_bytes < kShortestSplitRow) return 1;
  return row_parts(row_bytes, planned_row_split_bytes(n, os::level2_cache_bytes()));
}

int step_group_points(const PlannedStep& step) {
  switch (step.kernel) {
    case PlannedKernel::kFirst2:
    case PlannedKernel::kRadix2:
      return 2;
    case PlannedKernel::kFirst4:
    case PlannedKernel::kRadix4:
      return 4;
    case PlannedKernel::kFirst8:
    case PlannedKernel::kRadix8:
      return 8;
    case PlannedKernel::kFirst16:
    case PlannedKernel::kRadix16:
    case PlannedKernel::kRadix16Dup:
    case PlannedKernel::kRadix16Tiled:
      return 16;
    case PlannedKernel::kFirst64:
      return 64;
    case PlannedKernel::kFirst9:
    case PlannedKernel::kRadix9:
      return 9;
    case PlannedKernel::kFirst25:
    case PlannedKernel::kRadix25:
      return 25;
    case PlannedKernel::kFirst49:
    case PlannedKernel::kRadix49:
      return 49;
    case PlannedKernel::kFirstOdd:
    case PlannedKernel::kOdd:
      return step.radix;
    case PlannedKernel::kFirstOddTwo:
      return 2 * step.radix;
    case PlannedKernel::kOddPair:
      return step.radix * step.radix2;
  }
  return 0;
}

int step_slice_columns(const PlannedStep& step) {
  return step.kernel == PlannedKernel::kOddPair ? kStepSlicePairColumns : kStepSliceColumns;
}

namespace {

// The first passes come first in the enumeration (plan.h).
bool is_first_pass(PlannedKernel kernel) {
  return kernel <= PlannedKernel::kFirstOdd;
}

// The end of part i of k over `units` units of `size` items, the last part ending at `total`.
int part_end(int i, int k, int units, int size, int total) {
  return i + 1 == k ? total : near_equal_part_begin(i + 1, k, units, size);
}

}  // namespace

int split_step(const PlannedStep& step, int n, int parts, StepSlice* slices) {
  const int points = step_group_points(step);
  parts = std::min(parts, kMaxStepSlices);
  if (parts < 2) return 0;
  if (is_first_pass(step.kernel)) {
    const int groups = n / points;
    const int units = groups / kStepSliceGroups;
    const int k = std::min(parts, units);
    for (int i = 0; i < k; ++i) {
      slices[i] = {near_equal_part_begin(i, k, units, kStepSliceGroups),
                   part_end(i, k, units, kStepSliceGroups, groups), 0, 1};
    }
    return k;
  }
  const int m = step.m;
  const int groups = n / (points * m);
  if (groups >= parts) {
    for (int i = 0; i < parts; ++i) {
      slices[i] = {near_equal_part_begin(i, parts, groups, 1),
                   part_end(i, parts, groups, 1, groups), 0, m};
    }
    return parts;
  }
  // Fewer groups than parts: each group's columns are cut into as many parts as the others
  // leave (a float 30030 row's 7 · 11 step has 2 groups of 195 columns: 8 parts, not 2). That
  // step's units are 16 columns: in units of 64 it made 6 parts, the last with three vectors'
  // worth more work (eight threads, µs per row: 85-87, now 69-75).
  const int unit = step_slice_columns(step);
  const int units = m / unit;
  const int column_parts = std::min(parts / groups, units);
  if (column_parts < 2) {
    // Too few columns to cut each group: the columns of all groups together, or one part per
    // group where there are more groups than units of columns (double 9000's 25-point step:
    // 5 groups of 72 columns).
    const int k = std::min(parts, units);
    if (groups > k) {
      for (int g = 0; g < groups; ++g) slices[g] = {g, g + 1, 0, m};
      return groups;
    }
    for (int i = 0; i < k; ++i) {
      slices[i] = {0, groups, near_equal_part_begin(i, k, units, unit),
                   part_end(i, k, units, unit, m)};
    }
    return k;
  }
  int count = 0;
  for (int g = 0; g < groups; ++g) {
    for (int i = 0; i < column_parts; ++i) {
      slices[count++] = {g, g + 1, near_equal_part_begin(i, column_parts, units, unit),
                         part_end(i, column_parts, units, unit, m)};
    }
  }
  return count;
}

}  // namespace wispen
