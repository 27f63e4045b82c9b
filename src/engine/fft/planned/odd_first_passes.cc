// Stage 0 of plans whose first radix is an odd prime (3, 5, 7, 11, 13) and whose first two
// radices are not an equal pair: span 1, no twiddles; and stages 0 and 1 in one pass where the
// second radix is 2. The vector path runs W adjacent groups side by side; the groups left over
// are done one at a time with the same butterflies on one-value lanes (Cx128). Built at 256 and
// at 512 bits (see simd/complex_lanes.h).
#include <cstdint>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/odd_butterfly_setup.h"

namespace wispen {
namespace {

using namespace simd;

// Groups [g_begin, g_end) in steps of the lane width of L.
template <class L, int P, bool kScale>
void first_pass_groups(const RealT<L>* in, RealT<L>* out, std::int64_t groups, std::int64_t g,
                       std::int64_t g_stop, const OddButterfly<L, P>& butterfly, Const<L> scale) {
  constexpr int kLanes = kLanesOf<L>;
  for (; g + kLanes <= g_stop; g += kLanes) {
    L x[P], y[P];
    for (int r = 0; r < P; ++r) x[r] = load_lane<L>(in + 2 * (g + r * groups));
    butterfly(x, y);
    if constexpr (kScale) {
      for (int q = 0; q < P; ++q) y[q] = mul(y[q], scale);
    }
    if constexpr (kLanes == 1) {
      for (int q = 0; q < P; ++q) store_lane<L>(out + 2 * (g * P + q), y[q]);
    } else {
      store_group_block<P>(out, y, static_cast<int>(g));
    }
  }
}

// Stages 0 and 1 of a list that starts P, 2, for groups [g_begin, g_end) of the 2P-point pass
// (`groups` = n / (2P) of them): the P-point butterflies of stage 0's groups g and g + groups,
// which read the even and the odd input streams of the 2P-point group g, then the radix-2
// stage, whose twiddle exp(σ2πi·q/(2P)) on output q of the second (tw_dup block of stage 1) is
// one value for all the groups of a vector. The intermediate row is never written.
template <class L, int P, bool kScale>
void odd_radix2_groups(const RealT<L>* in, RealT<L>* out, std::int64_t groups, std::int64_t g,
                       std::int64_t g_stop, const RealT<L>* tw_1,
                       const OddButterfly<L, P>& butterfly, Const<L> scale) {
  constexpr int kLanes = kLanesOf<L>;
  for (; g + kLanes <= g_stop; g += kLanes) {
    L u[2][P];
    for (int b = 0; b < 2; ++b) {
      L x[P];
      for (int r = 0; r < P; ++r) x[r] = load_lane<L>(in + 2 * (g + (2 * r + b) * groups));
      butterfly(x, u[b]);
    }
    L y[2 * P];
    for (int q = 0; q < P; ++q) {
      // The q = 0 twiddle is exactly 1.
      const L turned =
          q == 0 ? u[1][0] : cmul_dup(u[1][q], bcast<L>(tw_1[2 * q]), bcast<L>(tw_1[2 * (P + q)]));
      y[q] = add(u[0][q], turned);
      y[P + q] = sub(u[0][q], turned);
    }
    if constexpr (kScale) {
      for (int q = 0; q < 2 * P; ++q) y[q] = mul(y[q], scale);
    }
    if constexpr (kLanes == 1) {
      for (int q = 0; q < 2 * P; ++q) store_lane<L>(out + 2 * (g * 2 * P + q), y[q]);
    } else {
      store_group_block<2 * P>(out, y, static_cast<int>(g));
    }
  }
}

// The groups of `range` (the whole pass or a slice of it, see StepSlice).
template <class Real, int P, bool kScale>
void odd_first_pass(const Real* in, Real* out, int n, bool inverse, Real scale,
                    const StepSlice& range) {
  const std::int64_t groups = n / P;
  vector_sweeps<Real>(
      static_cast<int>(groups),
      [&](auto lane, int g_begin, int g_end) WISPEN_INLINE_LAMBDA {
        using L = decltype(lane);
        first_pass_groups<L, P, kScale>(in, out, groups, g_begin, g_end,
                                        make_odd_butterfly<L, P>(inverse, kRadix3Offset),
                                        bcast<L>(scale));
      },
      range.group_begin, range.group_end);
}

template <class Real, int P>
void run(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse, Real scale,
         const StepSlice* slice) {
  const Real* src = reinterpret_cast<const Real*>(in);
  Real* dst = reinterpret_cast<Real*>(out);
  const StepSlice range = slice_or_whole(slice, n / P, 1);
  if (scale != Real(1)) {
    odd_first_pass<Real, P, true>(src, dst, n, inverse, scale, range);
  } else {
    odd_first_pass<Real, P, false>(src, dst, n, inverse, scale, range);
  }
}

template <class Real, int P, bool kScale>
void odd_radix2_pass(const Real* in, Real* out, int n, const Real* tw_1, bool inverse, Real scale,
                     const StepSlice& range) {
  const std::int64_t groups = n / (2 * P);
  vector_sweeps<Real>(
      static_cast<int>(groups),
      [&](auto lane, int g_begin, int g_end) WISPEN_INLINE_LAMBDA {
        using L = decltype(lane);
        odd_radix2_groups<L, P, kScale>(in, out, groups, g_begin, g_end, tw_1,
                                        make_odd_butterfly<L, P>(inverse, kRadix3Offset),
                                        bcast<L>(scale));
      },
      range.group_begin, range.group_end);
}

template <class Real, int P>
void run_odd_radix2(const std::complex<Real>* in, std::complex<Real>* out, int n, const Real* tw_1,
                    bool inverse, Real scale, const StepSlice* slice) {
  const Real* src = reinterpret_cast<const Real*>(in);
  Real* dst = reinterpret_cast<Real*>(out);
  const StepSlice range = slice_or_whole(slice, n / (2 * P), 1);
  if (scale != Real(1)) {
    odd_radix2_pass<Real, P, true>(src, dst, n, tw_1, inverse, scale, range);
  } else {
    odd_radix2_pass<Real, P, false>(src, dst, n, tw_1, inverse, scale, range);
  }
}

}  // namespace

template <class Real, int kBits>
void odd_radix2_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, int p,
                           const Real* tw_dup_1, bool inverse, Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  switch (p) {
    case 3:
      return run_odd_radix2<Real, 3>(in, out, n, tw_dup_1, inverse, scale, slice);
    case 5:
      return run_odd_radix2<Real, 5>(in, out, n, tw_dup_1, inverse, scale, slice);
    case 7:
      return run_odd_radix2<Real, 7>(in, out, n, tw_dup_1, inverse, scale, slice);
    case 11:
      return run_odd_radix2<Real, 11>(in, out, n, tw_dup_1, inverse, scale, slice);
    default:
      return run_odd_radix2<Real, 13>(in, out, n, tw_dup_1, inverse, scale, slice);
  }
}
template void odd_radix2_first_pass<double, kKernelBits>(const c128*, c128*, int, int,
                                                         const double*, bool, double,
                                                         const StepSlice*);
template void odd_radix2_first_pass<float, kKernelBits>(const c64*, c64*, int, int, const float*,
                                                        bool, float, const StepSlice*);

template <class Real, int kBits>
void radix3_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                       Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 3>(in, out, n, inverse, scale, slice);
}
template <class Real, int kBits>
void radix5_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                       Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 5>(in, out, n, inverse, scale, slice);
}
template <class Real, int kBits>
void radix7_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                       Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 7>(in, out, n, inverse, scale, slice);
}
template <class Real, int kBits>
void radix11_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                        Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 11>(in, out, n, inverse, scale, slice);
}
template <class Real, int kBits>
void radix13_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                        Real scale, const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 13>(in, out, n, inverse, scale, slice);
}

#define WISPEN_ODD_FIRST_PASS_INSTANCES(name)                                    \
  template void name<double, kKernelBits>(const c128*, c128*, int, bool, double, \
                                          const StepSlice*);                     \
  template void name<float, kKernelBits>(const c64*, c64*, int, bool, float, const StepSlice*);
WISPEN_ODD_FIRST_PASS_INSTANCES(radix3_first_pass)
WISPEN_ODD_FIRST_PASS_INSTANCES(radix5_first_pass)
WISPEN_ODD_FIRST_PASS_INSTANCES(radix7_first_pass)
WISPEN_ODD_FIRST_PASS_INSTANCES(radix11_first_pass)
WISPEN_ODD_FIRST_PASS_INSTANCES(radix13_first_pass)
#undef WISPEN_ODD_FIRST_PASS_INSTANCES

}  // namespace wispen
