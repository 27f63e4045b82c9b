// The planned transform runs its plan's schedule (see plan.cc) step by step: each step names
// a kernel, the rows it reads and writes and the stages whose tables it takes.
#include "engine/fft/planned/execute.h"

#include <cstdint>
#include <type_traits>

#include "engine/fft/planned/kernels.h"

namespace wispen {
namespace {

// The kernels of one precision under one set of names.
template <class Real>
struct Kernels;

#define WISPEN_KERNEL_TABLE(R, S)                                  \
  template <>                                                      \
  struct Kernels<R> {                                              \
    static constexpr auto mask = rotation_mask_##S;                \
    static constexpr auto radix4_first = radix4_first_pass_##S;    \
    static constexpr auto radix8_first = radix8_first_pass_##S;    \
    static constexpr auto radix16_first = radix16_first_pass_##S;  \
    static constexpr auto radix64_first = radix64_first_pass_##S;  \
    static constexpr auto radix9_first = radix9_first_pass_##S;    \
    static constexpr auto radix25_first = radix25_first_pass_##S;  \
    static constexpr auto radix49_first = radix49_first_pass_##S;  \
    static constexpr auto radix3_first = radix3_first_pass_##S;    \
    static constexpr auto radix5_first = radix5_first_pass_##S;    \
    static constexpr auto radix7_first = radix7_first_pass_##S;    \
    static constexpr auto radix11_first = radix11_first_pass_##S;  \
    static constexpr auto radix13_first = radix13_first_pass_##S;  \
    static constexpr auto radix2 = radix2_stage_##S;               \
    static constexpr auto radix4 = radix4_stage_##S;               \
    static constexpr auto radix16 = radix16_stage_##S;             \
    static constexpr auto radix16_dup = radix16_stage_dup_##S;     \
    static constexpr auto radix16_tiled = radix16_stage_tiled_##S; \
    static constexpr auto radix9 = radix9_stage_##S;               \
    static constexpr auto radix25 = radix25_stage_##S;             \
    static constexpr auto radix49 = radix49_stage_##S;             \
    static constexpr auto odd_pair = odd_pair_stage_##S;           \
    static constexpr auto radix3 = radix3_stage_##S;               \
    static constexpr auto radix5 = radix5_stage_##S;               \
    static constexpr auto radix7 = radix7_stage_##S;               \
    static constexpr auto radix11 = radix11_stage_##S;             \
    static constexpr auto radix13 = radix13_stage_##S;             \
    static constexpr auto columns = dft_stage_columns_##S;         \
  };
WISPEN_KERNEL_TABLE(double, f64)
WISPEN_KERNEL_TABLE(float, f32)
#undef WISPEN_KERNEL_TABLE

// Both directions' masks as constants, so that a transform passes their address instead of
// building one on its (then 32-byte aligned) stack.
template <class Real>
inline constexpr RotationMask kDirectionMasks[2] = {Kernels<Real>::mask(false),
                                                    Kernels<Real>::mask(true)};

template <class Real>
void execute(const std::complex<Real>* in, std::complex<Real>* out, int n,
             const FftPlan<Real>& plan, bool inverse, Real scale, std::complex<Real>* scratch_a,
             std::complex<Real>* scratch_b, const FftPremultiplier<Real>& pre) {
  using K = Kernels<Real>;
  using C = std::complex<Real>;
  const RotationMask* mask = &kDirectionMasks<Real>[inverse ? 1 : 0];
  const Real* re = pre.re_dup;
  const Real* im = pre.im_dup;
  // Those short lengths (without a premultiplier) run as one compile-time call.
  if (re == nullptr && plan.compile_time_call) {
    if constexpr (std::is_same_v<Real, double>) {
      small_composite_transform_f64(in, out, n, inverse, scale, scratch_a, scratch_b);
    } else {
      small_composite_transform_f32(in, out, n, inverse, scale, scratch_a, scratch_b);
    }
    return;
  }
  auto cplx = [&](int s) { return plan.tw_cplx.data() + plan.tw_cplx_offsets[s]; };
  auto dup = [&](int s) { return plan.tw_dup.data() + plan.tw_dup_offsets[s]; };
  C* const rows[4] = {nullptr, scratch_a, scratch_b, out};

  for (const PlannedStep& step : plan.steps) {
    const C* src = step.src == StepRow::kInput ? in : rows[static_cast<int>(step.src)];
    C* dst = rows[static_cast<int>(step.dst)];
    const Real step_scale = step.dst == StepRow::kOutput ? scale : Real(1);
    const int s = step.stage;
    const int m = step.m;
    switch (step.kernel) {
      case PlannedKernel::kFirst4:
        K::radix4_first(src, dst, n, mask, inverse, re, im);
        break;
      case PlannedKernel::kFirst8:
        K::radix8_first(src, dst, n, mask, inverse, re, im);
        break;
      case PlannedKernel::kFirst16:
        K::radix16_first(src, dst, n, dup(1), mask, inverse, step_scale, re, im);
        break;
      case PlannedKernel::kFirst64:
        K::radix64_first(src, dst, n, dup(1), dup(2), mask, step_scale, re, im);
        break;
      case PlannedKernel::kFirst9:
        K::radix9_first(src, dst, n, inverse, step_scale);
        break;
      case PlannedKernel::kFirst25:
        K::radix25_first(reinterpret_cast<const Real*>(src), dst, n, inverse, step_scale, nullptr);
        break;
      case PlannedKernel::kFirst49:
        K::radix49_first(src, dst, n, inverse, step_scale);
        break;
      case PlannedKernel::kFirstOdd:
        switch (step.radix) {
          case 3:
            K::radix3_first(src, dst, n, inverse, step_scale);
            break;
          case 5:
            K::radix5_first(src, dst, n, inverse, step_scale);
            break;
          case 7:
            K::radix7_first(src, dst, n, inverse, step_scale);
            break;
          case 11:
            K::radix11_first(src, dst, n, inverse, step_scale);
            break;
          default:
            K::radix13_first(src, dst, n, inverse, step_scale);
            break;
        }
        break;
      case PlannedKernel::kRadix2:
        K::radix2(src, dst, n, m, cplx(s), step_scale);
        break;
      case PlannedKernel::kRadix4:
        K::radix4(src, dst, n, m, cplx(s), mask, step_scale);
        break;
      case PlannedKernel::kRadix16:
        K::radix16(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale);
        break;
      case PlannedKernel::kRadix16Dup:
        K::radix16_dup(src, dst, n, m, dup(s), dup(s + 1), mask, step_scale);
        break;
      case PlannedKernel::kRadix16Tiled:
        K::radix16_tiled(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale);
        break;
      case PlannedKernel::kRadix9:
        K::radix9(src, dst, n, m, dup(s), dup(s + 1), inverse, step_scale);
        break;
      case PlannedKernel::kRadix25:
        K::radix25(src, dst, n, m, dup(s), dup(s + 1), inverse, step_scale);
        break;
      case PlannedKernel::kRadix49:
        K::radix49(src, dst, n, m, dup(s), dup(s + 1), inverse, step_scale);
        break;
      case PlannedKernel::kOddPair:
        K::odd_pair(src, dst, n, m, step.radix, step.radix2, dup(s), dup(s + 1), inverse,
                    step_scale);
        break;
      case PlannedKernel::kOdd:
        switch (step.radix) {
          case 3:
            K::radix3(src, dst, n, m, dup(s), inverse, step_scale);
            break;
          case 5:
            K::radix5(src, dst, n, m, dup(s), inverse, step_scale);
            break;
          case 7:
            K::radix7(src, dst, n, m, dup(s), inverse, step_scale);
            break;
          case 11:
            K::radix11(src, dst, n, m, dup(s), inverse, step_scale);
            break;
          default:
            K::radix13(src, dst, n, m, dup(s), inverse, step_scale);
            break;
        }
        break;
    }
    if (step.columns_from >= 0) {
      const std::int64_t roots = plan.root_offsets[s];
      K::columns(src, dst, n, step.radix, m, dup(s), plan.root_cos.data() + roots,
                 plan.root_sin.data() + roots, step_scale, step.columns_from);
    }
  }
}

}  // namespace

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
