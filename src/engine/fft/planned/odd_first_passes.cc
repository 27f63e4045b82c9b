// Stage 0 of plans whose first radix is an odd prime (3, 5, 7, 11, 13) and whose first two
// radices are not an equal pair: span 1, no twiddles. The vector path runs W adjacent groups
// side by side; the groups left over are done one at a time with the same butterfly on
// one-value lanes (Cx128). Built at 256 and at 512 bits (see simd/complex_lanes.h).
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

}  // namespace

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
