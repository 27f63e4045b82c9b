// Internal helpers of the real-FFT drivers: the per-thread table memo and the overlap test that
// decides whether an input must be copied before the output is written. Their task loops are
// those of batch_tasks.h.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>

#include "common/parallel_loops.h"
#include "engine/base/batch_tasks.h"
#include "engine/base/fft_scratch.h"
#include "engine/base/table_cache.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/plan.h"
#include "engine/fft/planned/step_slices.h"
#include "engine/fft/twiddles.h"
#include "engine/rfft/split_merge.h"

namespace wispen::rfft_detail {

// Runs step(pairs) for the split or merge of one row of half length m: on several threads, in
// ranges of bin pairs aligned as BinPairs asks, when the row is long (step_slices.h), else once
// with a null range (every pair). The ranges give the bits of the whole step.
template <class Real, class Step>
void for_each_bin_range(int m, const Step& step) {
  const int parts = long_row_parts(std::int64_t(m) * std::int64_t(sizeof(std::complex<Real>)));
  const int units = (m / 2) / kBinPairsAlign;
  const int count = std::min(parts, units);
  if (count < 2) return step(static_cast<const BinPairs*>(nullptr));
  BinPairs ranges[kMaxStepSlices];
  for (int i = 0; i < count; ++i) {
    ranges[i].begin = 1 + near_equal_part_begin(i, count, units, kBinPairsAlign);
    ranges[i].end =
        i + 1 == count ? m / 2 + 1 : 1 + near_equal_part_begin(i + 1, count, units, kBinPairsAlign);
  }
  parallel_for_index(count, [&](int i) { step(&ranges[i]); });
}

// Grows a thread's scratch array to at least `count` values; it never shrinks.
template <class Vector>
inline void grow(Vector& v, std::int64_t count) {
  if (static_cast<std::int64_t>(v.size()) < count) v.resize(static_cast<std::size_t>(count));
}

// The tables a call site needs for one length, kept per thread for the last length it asked
// for: repeated calls with one length then skip the cache lookups (and their locks when a
// call alternates between two keys of one cache). build() returns the tables of n; the cached
// values it looked up stay pinned while the memo points at them.
template <class Tables, class Build>
const Tables& last_tables(std::int64_t key, const Build& build) {
  thread_local std::int64_t last_key = -1;
  thread_local Tables tables{};
  thread_local TablePins pins;
  if (last_key != key) {
    last_key = -1;
    TablePins fresh;
    {
      PinCapture capture(fresh);
      tables = build();
    }
    pins = std::move(fresh);
    last_key = key;
  }
  return tables;
}

inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  return (a + b - 1) / b;
}

// Byte range [lo, hi) covered by `rows` rows of `row_bytes` bytes whose starts are
// `stride_bytes` apart from `base` (the stride may be negative or zero).
struct ByteRange {
  std::uintptr_t lo = 0, hi = 0;
};
inline ByteRange row_range(const void* base, std::int64_t rows, std::int64_t stride_bytes,
                           std::int64_t row_bytes) {
  if (rows <= 0 || row_bytes <= 0) return {};
  const auto first = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t last = first + static_cast<std::uintptr_t>((rows - 1) * stride_bytes);
  return {std::min(first, last), std::max(first, last) + static_cast<std::uintptr_t>(row_bytes)};
}
inline bool overlap(ByteRange a, ByteRange b) {
  return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi;
}

}  // namespace wispen::rfft_detail
