// Splitting one step of the planned transform among threads. A long row's steps each stream
// the whole row through memory; the power-of-two kernels can run any part of a step
// (kernels.h, StepSlice), so one row's step runs on several threads at once. Every value is
// computed by the same code as on one thread, so the result has the same bits whatever the
// thread count.
#pragma once

#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/plan.h"

namespace wispen {

// The most parts a step is split into.
inline constexpr int kMaxStepSlices = 64;

// The points of one group of a step whose kernel takes slices (the radix of its pass: 64 for
// the 64-point first pass, 16 for the radix-16 forms, ...); 0 for the kernels that do not.
int step_group_points(PlannedKernel kernel);
// Whether a step's kernel runs parts of the step (StepSlice).
inline bool takes_step_slices(PlannedKernel kernel) {
  return step_group_points(kernel) != 0;
}

// Splits a step of a plan of length n, whose kernel takes slices, into at most `parts`
// (≤ kMaxStepSlices) slices of near-equal work: its groups where there are at least `parts`
// of them, else the columns of every group. Returns the number of slices written; 0 or 1
// means the step is better run whole.
int split_step(const PlannedStep& step, int n, int parts, StepSlice* slices);

}  // namespace wispen
