// Step scheduling of the planned transform. The schedule cuts passes over memory: equal radix
// pairs (4·4, 3·3, 5·5, 7·7) and some distinct odd pairs (3·5, 3·7, 5·7, 7·11) run as one fused
// step, a leading 4, 2 as one 8-point pass, 32, 64 and 128 take exactly two passes, and every step
// alternates between the two scratch rows until the last one writes the output. Kernels that
// vectorise over columns leave the last m mod W columns of radix 2, 3, 5 and 7 stages to the
// direct-sum remainder kernel. A few short lengths (24, 32, 60, 64, 120, 256, 512, 128 in double
// and 1024 in float) skip the schedule for one call with all steps fixed at compile time
// (small_composite_passes.cc).
#include "engine/fft/planned/execute.h"

#include <cstdint>
#include <type_traits>

#include "engine/fft/planned/kernels.h"
#include "engine/simd/complex_lanes.h"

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
    static constexpr auto tile_columns = radix16_tile_columns_##S; \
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

// The radix-16 stages read pre-duplicated twiddles while the two blocks (60·m reals) are
// small enough to stay in the L1 cache beside the data; past that the twice-larger table costs
// more in cache misses than the shuffles it saves.
template <class Real>
bool uses_duplicated_twiddles(int m) {
  return 60 * static_cast<std::int64_t>(m) * sizeof(Real) <= 8 * 1024;
}

// Double radix-16 stages whose output stride is a multiple of 2 KiB (m >= 128) run on tiles of
// whole cache lines (see pow2_tiled_stages.cc) for rows from 64 KiB (larger than L1, where the
// streams evict each other's lines) up to the L2 cache; from there on the rows stream from
// memory, where reading all sixteen input streams at once measured faster. In float the tiles
// measured slower at some lengths (16384) and are not used.
template <class Real>
bool uses_tiled_radix16(int m, std::int64_t row_bytes) {
  if constexpr (std::is_same_v<Real, double>) {
    return (static_cast<std::int64_t>(m) * 16) % 2048 == 0 && row_bytes >= (64 << 10) &&
           row_bytes < (2 << 20);
  } else {
    return false;
  }
}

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
  constexpr int V = simd::kWidth<Real>;
  const RotationMask* mask = &kDirectionMasks<Real>[inverse ? 1 : 0];
  const Real* re = pre.re_dup;
  const Real* im = pre.im_dup;
  auto cplx = [&](int s) { return plan.tw_cplx.data() + plan.tw_cplx_offsets[s]; };
  auto dup = [&](int s) { return plan.tw_dup.data() + plan.tw_dup_offsets[s]; };

  // 16 is one fused pass; it is tested first, since at that length the tests that pick a
  // schedule are a measurable part of the call.
  if (n == 16) {
    K::radix16_first(in, out, n, dup(1), mask, inverse, scale, re, im);
    return;
  }
  // Those short lengths (without a premultiplier) run as one compile-time call.
  if constexpr (std::is_same_v<Real, double>) {
    if (re == nullptr && small_composite_length_f64(n)) {
      small_composite_transform_f64(in, out, n, inverse, scale, scratch_a, scratch_b);
      return;
    }
  } else {
    if (re == nullptr && small_composite_length_f32(n)) {
      small_composite_transform_f32(in, out, n, inverse, scale, scratch_a, scratch_b);
      return;
    }
  }
  // Further lengths with fixed schedules, ahead of the general classification: two passes for
  // 32, 64 and 128.
  if (n == 32) {
    K::radix8_first(in, scratch_a, n, mask, inverse, re, im);
    K::radix4(scratch_a, out, n, 8, cplx(1), mask, scale);
    return;
  }
  if (n == 64 || n == 128) {
    const int m = n == 64 ? 4 : 8;
    if (n == 64) {
      K::radix4_first(in, scratch_a, n, mask, inverse, re, im);
    } else {
      K::radix8_first(in, scratch_a, n, mask, inverse, re, im);
    }
    K::radix16_dup(scratch_a, out, n, m, dup(1), dup(2), mask, scale);
    return;
  }

  const std::vector<std::int32_t>& p = plan.radices;
  const int stages = static_cast<int>(p.size());
  if (stages == 0) return;
  // How the first step starts. A leading 8 stays a radix-8 pass of its own, also for n = 512
  // (8, 4, 4, 4): there the fused 8 × 4 first pass measured slower than the radix-8 pass, a
  // radix-16 stage and a radix-4 stage, since its 32-point block spills heavily while all
  // three rows stay in L1.
  bool only_fours = true;
  for (int radix : p) only_fours = only_fours && radix == 4;
  const bool all_fours = only_fours && stages >= 2 && stages % 2 == 0;
  // Mixed lists fuse their leading power-of-two stages too: 4, 4 (followed by odd radices) as
  // the radix-16 first pass, and 4, 2 (n = 8·odd) as the 8-point first pass, which is the
  // same two stages computed as one 8-point DFT per group. Below 64 the 8-point pass would
  // run mostly on scalar lanes, so short lengths keep the two single stages.
  const bool lead_16 = !only_fours && stages >= 3 && p[0] == 4 && p[1] == 4;
  const bool lead_8 = stages >= 3 && p[0] == 4 && p[1] == 2 && n >= 64;
  // An odd number (5 or more) of 4s may start with the three-stage 64-point pass, so that
  // radix-16 stages finish the rest with one pass fewer than after a radix-4 first pass. Its 64
  // input streams lie n/64 values apart; from 2 KiB on they share a few L1 sets and each line
  // is fetched twice, which costs more than the saved pass while the row sits in L2 (16384),
  // but not once the row is larger than L2 (from 2 MiB, 262144) or small (1024).
  const std::int64_t row_bytes = static_cast<std::int64_t>(n) * sizeof(C);
  const bool lead_64 = only_fours && stages >= 5 && stages % 2 == 1 &&
                       (row_bytes / 64 < 2048 || row_bytes >= (2 << 20));

  C* buf[2] = {scratch_a, scratch_b};
  int cur = 0;
  int m = 1;
  for (int s = 0; s < stages;) {
    const bool pair = s + 1 < stages && p[s] == p[s + 1];
    bool fused = false, mixed = false;
    if (s == 0) {
      fused = all_fours || lead_16 || lead_8 || lead_64 ||
              (pair && (p[0] == 3 || p[0] == 5 || p[0] == 7));
    } else {
      fused = pair && ((p[s] == 4 && m % V == 0) || p[s] == 3 || p[s] == 5 || p[s] == 7);
      // Two distinct odd radices (3, 5 in 3000) share a pass unless that would split a run of
      // equal radices that could pair up by themselves. On rows that stay in L1 the pass saved
      // is cheap and the single stages' leaner loops measured faster, except where m is not a
      // multiple of V, when the fused step also saves the single stages' two remainder sums.
      if (!fused && s + 1 < stages && (m % V != 0 || row_bytes >= (16 << 10)) &&
          odd_pair_fused(p[s], p[s + 1])) {
        int run = 1;
        while (s + 1 + run < stages && p[s + 1 + run] == p[s + 1]) ++run;
        mixed = fused = run % 2 == 1;
      }
    }
    const int last = s == 0 && lead_64 ? 2 : fused ? s + 1 : s;
    const C* src = s == 0 ? in : buf[cur];
    C* dst = last == stages - 1 ? out : buf[cur ^ 1];
    cur ^= 1;
    const Real step_scale = last == stages - 1 ? scale : Real(1);
    const int radix = p[s];

    if (s == 0) {
      if (fused) {
        if (lead_64) {
          K::radix64_first(src, dst, n, dup(1), dup(2), mask, step_scale, re, im);
        } else if (all_fours || lead_16) {
          K::radix16_first(src, dst, n, dup(1), mask, inverse, step_scale, re, im);
        } else if (lead_8) {
          K::radix8_first(src, dst, n, mask, inverse, re, im);  // never the last step
        } else if (radix == 3) {
          K::radix9_first(src, dst, n, inverse, step_scale);
        } else if (radix == 5) {
          K::radix25_first(reinterpret_cast<const Real*>(src), dst, n, inverse, step_scale,
                           nullptr);
        } else {
          K::radix49_first(src, dst, n, inverse, step_scale);
        }
      } else {
        // The callers' lengths (n >= 16) never start with radix 2; a plan's single-stage
        // radix-4 or radix-8 first pass never writes the output for them either.
        switch (radix) {
          case 8:
            K::radix8_first(src, dst, n, mask, inverse, re, im);
            break;
          case 4:
            K::radix4_first(src, dst, n, mask, inverse, re, im);
            break;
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
      }
    } else if (mixed) {
      K::odd_pair(src, dst, n, m, radix, p[s + 1], dup(s), dup(s + 1), inverse, step_scale);
    } else if (fused) {
      switch (radix) {
        case 4:
          if (uses_tiled_radix16<Real>(m, row_bytes) && m % K::tile_columns() == 0) {
            K::radix16_tiled(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale);
          } else if (uses_duplicated_twiddles<Real>(m)) {
            K::radix16_dup(src, dst, n, m, dup(s), dup(s + 1), mask, step_scale);
          } else {
            K::radix16(src, dst, n, m, cplx(s), cplx(s + 1), mask, step_scale);
          }
          break;
        case 3:
          K::radix9(src, dst, n, m, dup(s), dup(s + 1), inverse, step_scale);
          break;
        case 5:
          K::radix25(src, dst, n, m, dup(s), dup(s + 1), inverse, step_scale);
          break;
        default:
          K::radix49(src, dst, n, m, dup(s), dup(s + 1), inverse, step_scale);
          break;
      }
    } else {
      switch (radix) {
        case 2:
          K::radix2(src, dst, n, m, cplx(s), step_scale);
          break;
        case 4:
          K::radix4(src, dst, n, m, cplx(s), mask, step_scale);
          break;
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
      if ((radix == 2 || radix == 3 || radix == 5 || radix == 7) && m % V != 0) {
        const std::int64_t roots = plan.root_offsets[s];
        K::columns(src, dst, n, radix, m, dup(s), plan.root_cos.data() + roots,
                   plan.root_sin.data() + roots, step_scale, m - m % V);
      }
    }
    m *= last == s ? radix : last == s + 1 ? radix * p[s + 1] : 64;
    s = last + 1;
  }
}

}  // namespace

void fft_execute_f64(const std::complex<double>* in, std::complex<double>* out, int n,
                     const FftPlan<double>* plan, bool inverse, double scale,
                     std::complex<double>* scratch_a, std::complex<double>* scratch_b,
                     const FftPremultiplier<double>* pre) {
  execute<double>(in, out, n, *plan, inverse, scale, scratch_a, scratch_b, *pre);
}

void fft_execute_f32(const std::complex<float>* in, std::complex<float>* out, int n,
                     const FftPlan<float>* plan, bool inverse, float scale,
                     std::complex<float>* scratch_a, std::complex<float>* scratch_b,
                     const FftPremultiplier<float>* pre) {
  execute<float>(in, out, n, *plan, inverse, scale, scratch_a, scratch_b, *pre);
}

}  // namespace wispen
