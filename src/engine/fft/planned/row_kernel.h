// A whole short row as one kernel call, with the direction and whether a scale applies fixed:
// in to out (separate rows of n complex values, as interleaved reals), steps before the last in
// scratch_a and scratch_b (rows of n values; kernels of one step leave them untouched).
#pragma once

namespace wispen {

template <class Real>
using RowKernel = void (*)(const Real* in, Real* out, Real* scratch_a, Real* scratch_b, Real scale);

}  // namespace wispen
