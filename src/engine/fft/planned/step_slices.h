// Splitting one step of the planned transform among threads. A long row's steps each stream
// the whole row through memory; the kernels can run any part of a step (kernels.h,
// StepSlice), so one row's step runs on several threads at once. Every value is
// computed by the same code as on one thread, so the result has the same bits whatever the
// thread count.
#pragma once

#include <cstdint>

#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/plan.h"

namespace wispen {

// The most parts a step is split into.
inline constexpr int kMaxStepSlices = 64;

// The number of threads that share each pass over one long row of `row_bytes` bytes (the
// planned transform's steps, the real transform's split and merge); 1 runs it on the calling
// thread. Every pass reads what all parts of the pass before wrote, so a split pass moves much
// of the row between the cores' caches. With every step split (first passes too), that pays on
// four or more threads from 256 KiB rows (16384 to 30030 double points and 32768 to 60060
// float points 1.2-2 times as fast on four and eight threads; rows of 128 to 256 KiB gained at
// some lengths and lost up to 30 % at others), and on two or three threads from 512 KiB (2^15
// to 10^5 double points 1.2-1.8 times as fast; 256 KiB rows gained nothing there). A call that
// is already one of the pool's tasks (a row of a batch), or that builds a cached table under the
// cache's lock (table_cache.h), keeps to its thread.
int long_row_parts(std::int64_t row_bytes);
// The same for a row of the planned transform of n points, split on four threads or more from
// planned_row_split_bytes(n, the processor's L2 size).
int planned_row_parts(int n, std::int64_t row_bytes);
// The row bytes from which a planned row of n points splits on four threads or more. With
// 512 KiB of L2 per core (or more than 1 MiB, or an unknown L2), 256 KiB, and 128 KiB when n has
// at most three factors of 2: their odd radices do more arithmetic per value moved between the
// caches (six threads, µs, whole → split: float 30030 72 → 48, 19683 42 → 32, 31250 68 → 37;
// double 11025 34 → 24, 15000 38 → 29; double 9000 lost 21 → 24), while rows with more factors
// of 2 lost there (float 16384 17 → 20, 24576 30 → 35). With 1 MiB of L2 per core, on slower
// cores (2 GHz), 128 KiB for any n: whole → split, µs, four and eight threads, double 8192
// 32 → 28 and 32 → 24, 10000 73 → 48 and 50 → 30, 12000 86 → 55 and 63 → 42; float 16384
// 39 → 31 and 54 → 26, 20000 59 → 50 and 80 → 42, 24576 67 → 59 and 70 → 46, 30000 103 → 71
// and 102 → 49. Shorter rows gained on eight threads only (float 10000, 12000) or lost
// (double 4096 16 → 20, 6000 28 → 34).
std::int64_t planned_row_split_bytes(int n, std::int64_t level2_bytes);

// The points of one group of a step (the radix of its pass: 64 for the 64-point first pass,
// 16 for the radix-16 forms, p1·p2 for a pair of odd stages, ...).
int step_group_points(const PlannedStep& step);
// The columns of the units a stage's slices are cut in: kStepSlicePairColumns for the paired
// odd stages, kStepSliceColumns for the others (kernels.h).
int step_slice_columns(const PlannedStep& step);
// The first unit-aligned item of part i of `parts` near-equal parts of `units` units of
// `unit_size` items (part `parts` begins past the last whole unit).
inline int near_equal_part_begin(int i, int parts, int units, int unit_size) {
  return static_cast<int>(static_cast<long long>(units) * i / parts) * unit_size;
}

// Splits a step of a plan of length n into at most `parts` (≤ kMaxStepSlices) slices of
// near-equal work: its groups where there are at least `parts` of them, else the columns of
// every group, in units of step_slice_columns(step). Returns the number of slices written; 0 or 1
// means the step is better run whole.
int split_step(const PlannedStep& step, int n, int parts, StepSlice* slices);

}  // namespace wispen
