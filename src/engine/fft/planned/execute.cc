// The planned transform runs its plan's schedule (see plan.cc) step by step: each step names
// a kernel, the rows it reads and writes and the stages whose tables it takes.
#include "engine/fft/planned/execute.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "common/parallel_loops.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/step_slices.h"
#include "engine/simd/kernel_width.h"

namespace wispen {
namespace {

// The single odd-prime kernels, in the order of the odd entries of kFastPrimes.
template <class Real>
using OddFirstPass = void (*)(const std::complex<Real>*, std::complex<Real>*, int, bool, Real,
                              const StepSlice*);
template <class Real>
using OddStage = void (*)(const std::complex<Real>*, std::complex<Real>*, int, int, const Real*,
                          bool, Real, const StepSlice*);
template <class Real, int kBits>
constexpr OddFirstPass<Real> kOddFirstPasses[] = {
    radix3_first_pass<Real, kBits>, radix5_first_pass<Real, kBits>, radix7_first_pass<Real, kBits>,
    radix11_first_pass<Real, kBits>, radix13_first_pass<Real, kBits>};
template <class Real, int kBits>
constexpr OddStage<Real> kOddStages[] = {radix3_stage<Real, kBits>, radix5_stage<Real, kBits>,
                                         radix7_stage<Real, kBits>, radix11_stage<Real, kBits>,
                                         radix13_stage<Real, kBits>};
static_assert(std::size(kOddFirstPasses<double, 256>) == kOddFastPrimes &&
              std::size(kOddStages<double, 256>) == kOddFastPrimes);
static_assert(odd_fast_prime_slot(3) == 0 && odd_fast_prime_slot(5) == 1 &&
              odd_fast_prime_slot(7) == 2 && odd_fast_prime_slot(11) == 3 &&
              odd_fast_prime_slot(13) == 4);

// Both directions' masks as constants, so that a transform passes their address instead of
// building one on its (then 32-byte aligned) stack.
template <class Real>
inline constexpr RotationMask kDirectionMasks[2] = {rotation_mask<Real>(false),
                                                    rotation_mask<Real>(true)};

// The one kernel that runs a whole row of `plan` without a premultiplier (16 points, the
// compile-time lengths), at the width `wide` names; null when the plan is a schedule of steps.
// The 16-point double row fills four 512-bit vectors; its float row would fill only two halves
// of the 4 × 4 layout, and stays at 256 bits.
template <class Real>
RowKernel<Real> whole_row_kernel(const FftPlan<Real>& plan, int n, bool inverse, bool scaled,
                                 bool wide) {
  if (n == 16) {
    return std::is_same_v<Real, double> && wide ? radix16_row_kernel<Real, 512>(inverse, scaled)
                                                : radix16_row_kernel<Real>(inverse, scaled);
  }
  if (!plan.compile_time_call) return nullptr;
  return wide && plan.compile_time_call_512
             ? small_composite_row_kernel<Real, 512>(n, inverse, scaled)
             : small_composite_row_kernel<Real>(n, inverse, scaled);
}

template <class Real>
Real* reals(std::complex<Real>* p) {
  return reinterpret_cast<Real*>(p);
}

template <class Real>
void execute(const std::complex<Real>* in, std::complex<Real>* out, int n,
             const FftPlan<Real>& plan, bool inverse, Real scale, std::complex<Real>* scratch_a,
             std::complex<Real>* scratch_b, const FftPremultiplier<Real>& pre) {
  using C = std::complex<Real>;
  const RotationMask* mask = &kDirectionMasks<Real>[inverse ? 1 : 0];
  const Real* re = pre.re_dup;
  const Real* im = pre.im_dup;
  // The power-of-two kernels run at 512 bits where the processor allows it (see below).
  const bool wide = simd::kernel_width() == simd::KernelWidth::k512;
  // The short lengths run as one call (16 points also with a premultiplier).
  if (re == nullptr) {
    if (const RowKernel<Real> kernel = whole_row_kernel(plan, n, inverse, scale != Real(1), wide)) {
      return kernel(reinterpret_cast<const Real*>(in), reals(out), reals(scratch_a),
                    reals(scratch_b), scale);
    }
  } else if (n == 16) {
    const Real* tw = plan.tw_dup.data() + plan.tw_dup_offsets[1];
    if (std::is_same_v<Real, double> && wide) {
      return radix16_first_pass<Real, 512>(in, out, n, tw, mask, inverse, scale, re, im);
    }
    return radix16_first_pass<Real>(in, out, n, tw, mask, inverse, scale, re, im);
  }
  auto cplx = [&](int s) { return plan.tw_cplx.data() + plan.tw_cplx_offsets[s]; };
  auto dup = [&](int s) { return plan.tw_dup.data() + plan.tw_dup_offsets[s]; };
  C* const rows[4] = {nullptr, scratch_a, scratch_b, out};
  // The power-of-two stages run at 512 bits when the span holds whole 512-bit vectors of
  // columns. At other spans every 512-bit load straddles two cache lines: radix 3 and 9 stages
  // measured up to 14 % slower there than at 256 bits (3^7, 3^8).
  constexpr int kColumns512 = 64 / (2 * sizeof(Real));
  auto at512 = [&](int m) { return wide && m % kColumns512 == 0; };
  // Radix 3 and 9 run at 512 bits only at such spans. The larger odd radices (and the fused
  // odd pairs) have enough arithmetic per load to pay for the split loads, once the span holds
  // two 512-bit vectors or more: below that the 256-bit and scalar remainders dominate (2·3·5
  // and 2·3·5·7 measured 17 % slower at 512 bits).
  auto odd512 = [&](int radix, int m) {
    return at512(m) || (wide && radix != 3 && m >= 2 * kColumns512);
  };
  // A power-of-two first pass of radix r runs at 512 bits when its n/r groups fill at least one
  // 512-bit vector (256-bit vectors take what is left of the 512-bit ones). The groups left to
  // scalar lanes run in the 256-bit build's code: the compiler may contract a scalar product
  // and sum into one FMA differently in the two builds, while the vector forms round alike.
  // (Leaving the whole pass at 256 bits there cost 6-12 % at 10000 points.)
  constexpr int kColumns256 = 32 / (2 * sizeof(Real));
  auto first512 = [&](int r) { return wide && n / r >= kColumns512; };
  // Runs pass(bits, part) over `slice` (null: every group) of a first pass of radix r, at the
  // width first512 chooses.
  auto first_pass = [&](int r, bool at_512, const StepSlice* slice, auto&& pass) {
    using Bits256 = std::integral_constant<int, 256>;
    if (!at_512) return pass(Bits256{}, slice);
    const int groups = n / r;
    const int vector_end = groups - groups % kColumns256;
    const StepSlice range = slice_or_whole(slice, groups, 1);
    const StepSlice wide_part{range.group_begin, std::min(range.group_end, vector_end), 0, 1};
    const StepSlice scalar_part{std::max(range.group_begin, vector_end), range.group_end, 0, 1};
    if (wide_part.group_begin < wide_part.group_end) {
      pass(std::integral_constant<int, 512>{}, &wide_part);
    }
    if (scalar_part.group_begin < scalar_part.group_end) pass(Bits256{}, &scalar_part);
  };

  // Runs one step, or the part of it that `slice` names.
  auto run_step = [&](const PlannedStep& step, const StepSlice* slice) {
    const C* src = step.src == StepRow::kInput ? in : rows[static_cast<int>(step.src)];
    // Earlier steps may use the output row too; only the last one applies the scale.
    C* dst = rows[static_cast<int>(step.dst)];
    const Real step_scale = &step == &plan.steps.back() ? scale : Real(1);
    const int s = step.stage;
    const int m = step.m;
    switch (step.kernel) {
      case PlannedKernel::kFirst2:
        radix2_first_pass<Real>(src, dst, n, slice);
        break;
      case PlannedKernel::kFirst4:
        first_pass(4, first512(4), slice, [&](auto bits, const StepSlice* part) {
          radix4_first_pass<Real, bits>(src, dst, n, mask, inverse, re, im, part);
        });
        break;
      case PlannedKernel::kFirst8:
        first_pass(8, first512(8), slice, [&](auto bits, const StepSlice* part) {
          radix8_first_pass<Real, bits>(src, dst, n, mask, inverse, re, im, part);
        });
        break;
      case PlannedKernel::kFirst16:
        first_pass(16, first512(16), slice, [&](auto bits, const StepSlice* part) {
          radix16_first_pass<Real, bits>(src, dst, n, dup(1), mask, inverse, step_scale, re, im,
                                         part, step.whole_lines);
        });
        break;
      case PlannedKernel::kFirst64:
        // Rows of 2 MiB (131072 double or 262144 float points: 64 streams 32 KiB apart)
        // measured faster with this pass at 256 bits (float 6-8 %).
        first_pass(64, first512(64) && n * sizeof(C) != (2 << 20), slice,
                   [&](auto bits, const StepSlice* part) {
                     radix64_first_pass<Real, bits>(src, dst, n, dup(1), dup(2), mask, step_scale,
                                                    re, im, part, step.whole_lines);
                   });
        break;
      case PlannedKernel::kFirst9:
        radix9_first_pass<Real>(src, dst, n, inverse, step_scale, slice);
        break;
      case PlannedKernel::kFirst25:
        radix25_first_pass<Real>(reinterpret_cast<const Real*>(src), dst, n, inverse, step_scale,
                                 nullptr, slice);
        break;
      case PlannedKernel::kFirst49:
        radix49_first_pass<Real>(src, dst, n, inverse, step_scale, slice);
        break;
      case PlannedKernel::kFirstOddTwo:
        (odd512(step.radix, n / (2 * step.radix))
             ? odd_radix2_first_pass<Real, 512>
             : odd_radix2_first_pass<Real, 256>)(src, dst, n, step.radix, dup(1), inverse,
                                                 step_scale, slice);
        break;
      case PlannedKernel::kFirstOdd: {
        const int slot = odd_fast_prime_slot(step.radix);
        (odd512(step.radix, n / step.radix)
             ? kOddFirstPasses<Real, 512>
             : kOddFirstPasses<Real, 256>)[slot](src, dst, n, inverse, step_scale, slice);
        break;
      }
      case PlannedKernel::kRadix2:
        if (at512(m)) {
          radix2_stage<Real, 512>(src, dst, n, m, cplx(s), step_scale, slice);
        } else {
          radix2_stage<Real>(src, dst, n, m, cplx(s), step_scale, slice);
        }
        break;
      case PlannedKernel::kRadix4:
        if (at512(m)) {
          radix4_stage<Real, 512>(src, dst, n, m, cplx(s), mask, step_scale, slice);
        } else {
          radix4_stage<Real>(src, dst, n, m, cplx(s), mask, step_scale, slice);
        }
        break;
      case PlannedKernel::kRadix8:
        if (at512(m)) {
          radix8_stage<Real, 512>(src, dst, n, m, cplx(s), mask, step_scale, slice);
        } else {
          radix8_stage<Real>(src, dst, n, m, cplx(s), mask, step_scale, slice);
        }
        break;
      case PlannedKernel::kRadix16:
        if (at512(m)) {
          radix16_stage<Real, 512>(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale, slice);
        } else {
          radix16_stage<Real>(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale, slice);
        }
        break;
      case PlannedKernel::kRadix16Dup:
        if (at512(m)) {
          radix16_stage_dup<Real, 512>(src, dst, n, m, dup(s), dup(s + 1), mask, step_scale, slice);
        } else {
          radix16_stage_dup<Real>(src, dst, n, m, dup(s), dup(s + 1), mask, step_scale, slice);
        }
        break;
      case PlannedKernel::kRadix16Tiled:
        // At 512 bits the untiled stage (the same sums in the same order) measured faster on
        // rows below 128 KiB.
        if (at512(m) && n * sizeof(C) < (128 << 10)) {
          radix16_stage<Real, 512>(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale, slice);
        } else if (at512(m)) {
          radix16_stage_tiled<Real, 512>(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale,
                                         slice);
        } else {
          radix16_stage_tiled<Real>(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale, slice);
        }
        break;
      case PlannedKernel::kRadix9:
        (odd512(3, m) ? radix9_stage<Real, 512> : radix9_stage<Real, 256>)(src, dst, n, m, dup(s),
                                                                           dup(s + 1), inverse,
                                                                           step_scale, slice);
        break;
      case PlannedKernel::kRadix25:
        (odd512(5, m) ? radix25_stage<Real, 512> : radix25_stage<Real, 256>)(src, dst, n, m, dup(s),
                                                                             dup(s + 1), inverse,
                                                                             step_scale, slice);
        break;
      case PlannedKernel::kRadix49:
        (odd512(7, m) ? radix49_stage<Real, 512> : radix49_stage<Real, 256>)(src, dst, n, m, dup(s),
                                                                             dup(s + 1), inverse,
                                                                             step_scale, slice);
        break;
      case PlannedKernel::kOddPair:
        (odd512(step.radix2, m) ? odd_pair_stage<Real, 512>
                                : odd_pair_stage<Real, 256>)(src, dst, n, m, step.radix,
                                                             step.radix2, dup(s), dup(s + 1),
                                                             inverse, step_scale, slice);
        break;
      case PlannedKernel::kOdd: {
        const int slot = odd_fast_prime_slot(step.radix);
        (odd512(step.radix, m) ? kOddStages<Real, 512> : kOddStages<Real, 256>)[slot](
            src, dst, n, m, dup(s), inverse, step_scale, slice);
        break;
      }
    }
  };
  // The direct sums over the columns a step's vector loops leave (a few per group).
  auto finish_columns = [&](const PlannedStep& step) {
    const C* src = step.src == StepRow::kInput ? in : rows[static_cast<int>(step.src)];
    const Real step_scale = &step == &plan.steps.back() ? scale : Real(1);
    const std::int64_t roots = plan.root_offsets[step.stage];
    dft_stage_columns<Real>(src, rows[static_cast<int>(step.dst)], n, step.radix, step.m,
                            dup(step.stage), plan.root_cos.data() + roots,
                            plan.root_sin.data() + roots, step_scale, step.columns_from);
  };

  // Long rows run each step on several threads (step_slices.h); a step's slices leave its
  // remainder columns, like the whole step, to the direct sums after them.
  const int parts = planned_row_parts(n, std::int64_t(n) * std::int64_t(sizeof(C)));
  for (const PlannedStep& step : plan.steps) {
    StepSlice slices[kMaxStepSlices];
    const int count = parts > 1 ? split_step(step, n, parts, slices) : 0;
    if (count > 1) {
      parallel_for_index(count, [&](int i) { run_step(step, &slices[i]); });
    } else {
      run_step(step, nullptr);
    }
    if (step.columns_from >= 0) finish_columns(step);
  }
}

}  // namespace

template <class Real>
RowKernel<Real> fft_row_kernel(const FftPlan<Real>& plan, int n, bool inverse, bool scaled,
                               simd::KernelWidth width) {
  return whole_row_kernel(plan, n, inverse, scaled, width == simd::KernelWidth::k512);
}
template RowKernel<double> fft_row_kernel<double>(const FftPlan<double>&, int, bool, bool,
                                                  simd::KernelWidth);
template RowKernel<float> fft_row_kernel<float>(const FftPlan<float>&, int, bool, bool,
                                                simd::KernelWidth);

template <class Real>
void fft_execute(const std::complex<Real>* in, std::complex<Real>* out, int n,
                 const FftPlan<Real>* plan, bool inverse, Real scale, std::complex<Real>* scratch_a,
                 std::complex<Real>* scratch_b, const FftPremultiplier<Real>* pre) {
  execute<Real>(in, out, n, *plan, inverse, scale, scratch_a, scratch_b, *pre);
}
template void fft_execute<double>(const std::complex<double>*, std::complex<double>*, int,
                                  const FftPlan<double>*, bool, double, std::complex<double>*,
                                  std::complex<double>*, const FftPremultiplier<double>*);
template void fft_execute<float>(const std::complex<float>*, std::complex<float>*, int,
                                 const FftPlan<float>*, bool, float, std::complex<float>*,
                                 std::complex<float>*, const FftPremultiplier<float>*);

}  // namespace wispen
