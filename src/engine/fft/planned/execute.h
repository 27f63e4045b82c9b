// The planned fast-length transform: one complex row whose length has only the prime factors
// 2, 3, 5, 7, 11 and 13, run as a chain of out-of-place Stockham steps between a scratch row
// and the output row, with no bit reversal; the last step writes the output in natural order. An
// optional element-wise multiplier is applied inside the first pass and the scale inside the last
// step, so neither costs a pass of its own.
#pragma once

#include <complex>

#include "engine/fft/planned/plan.h"
#include "engine/fft/planned/row_kernel.h"
#include "engine/simd/kernel_width.h"

namespace wispen {

// Element-wise multiplier of the input, applied by the first pass when n is a multiple of 4
// (ignored otherwise). re_dup null: none. re_dup set, im_dup null: the real and imaginary part
// of element k are multiplied by re_dup[2k] and re_dup[2k+1]. Both set: element k is
// multiplied by re_dup[2k] + i·im_dup[2k], each value stored twice.
template <class Real>
struct FftPremultiplier {
  const Real* re_dup = nullptr;
  const Real* im_dup = nullptr;
};

// The row that may also hold the input of fft_execute under `plan`: scratch_a when the first
// step writes the output row, the output row when it writes scratch_a, and kInput (no row: the
// input must be a row of its own) for the lengths run as one compile-time call. The first step
// reads the whole input before any later step writes that row, so a caller that builds the
// input anyway (the real inverse's merge step) saves a row.
template <class Real>
StepRow fft_shared_input_row(const FftPlan<Real>& plan) {
  if (plan.compile_time_call || plan.steps.empty()) return StepRow::kInput;
  return plan.steps.front().dst == StepRow::kOutput ? StepRow::kScratchA : StepRow::kOutput;
}

// out[k] = scale · Σ_j x'[j]·exp(σ·2πi·jk/n), x' the premultiplied input, σ = −1 forward and
// +1 inverse; no normalisation. plan must be fft_plan<Real>(n, inverse). in, out, scratch_a and
// scratch_b are four separate rows of n values, except that in may be the row named by
// fft_shared_input_row(*plan); in is otherwise only read, the scratch contents are left
// unspecified. A scale of exactly 1 multiplies nothing. Instantiated for double and float.
template <class Real>
void fft_execute(const std::complex<Real>* in, std::complex<Real>* out, int n,
                 const FftPlan<Real>* plan, bool inverse, Real scale, std::complex<Real>* scratch_a,
                 std::complex<Real>* scratch_b, const FftPremultiplier<Real>* pre);
// The kernel fft_execute runs for a whole row of `plan` without a premultiplier at kernel width
// `width` (one the processor runs: simd/kernel_width.h), when that row is one call (16 points
// and the lengths of small_composite_row_kernel): kernel(in, out, scratch_a, scratch_b, scale)
// then gives the bits of fft_execute with a scale that is 1 exactly when `scaled` is false
// (both widths give the same bits). Null for other plans.
template <class Real>
RowKernel<Real> fft_row_kernel(const FftPlan<Real>& plan, int n, bool inverse, bool scaled,
                               simd::KernelWidth width);
inline void fft_execute_f64(const std::complex<double>* in, std::complex<double>* out, int n,
                            const FftPlan<double>* plan, bool inverse, double scale,
                            std::complex<double>* scratch_a, std::complex<double>* scratch_b,
                            const FftPremultiplier<double>* pre) {
  fft_execute<double>(in, out, n, plan, inverse, scale, scratch_a, scratch_b, pre);
}
inline void fft_execute_f32(const std::complex<float>* in, std::complex<float>* out, int n,
                            const FftPlan<float>* plan, bool inverse, float scale,
                            std::complex<float>* scratch_a, std::complex<float>* scratch_b,
                            const FftPremultiplier<float>* pre) {
  fft_execute<float>(in, out, n, plan, inverse, scale, scratch_a, scratch_b, pre);
}

}  // namespace wispen
