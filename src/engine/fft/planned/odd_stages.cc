// Twiddled stages s >= 1 of the odd prime radices 3, 5, 7, 11 and 13. The stage kernels
// vectorise over W adjacent columns with the duplicated tw_dup twiddles (no shuffle of the
// twiddle data); radix 3, 5 and 7 leave the last m mod W columns of each group to
// dft_stage_columns (odd_stage_columns.cc), radix 11 and 13 finish them themselves on scalar
// lanes. Built at both kernel widths (see simd/complex_lanes.h).
#include <cstdint>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/odd_butterfly_setup.h"

namespace wispen {
namespace {

using namespace simd;

// Columns [j_begin, j_end) of group g, in steps of the lane width of L.
template <class L, int P, bool kScale>
void stage_columns(const RealT<L>* src, RealT<L>* dst, std::int64_t stride, int m, int j_begin,
                   int j_end, const RealT<L>* tw, const OddButterfly<L, P>& butterfly,
                   Const<L> scale) {
  constexpr int kLanes = std::is_same_v<L, Cx<RealT<L>>> ? 1 : kWidth<RealT<L>>;
  for (int j = j_begin; j + kLanes <= j_end; j += kLanes) {
    L t[P], y[P];
    t[0] = load_lane<L>(src + 2 * j);
    for (int r = 1; r < P; ++r) {
      const RealT<L>* w = tw + 2 * (2 * static_cast<std::int64_t>(r - 1) * m + j);
      t[r] = cmul_dup(load_lane<L>(src + 2 * (r * stride + j)), load_dup<L>(w),
                      load_dup<L>(w + 2 * m));
    }
    butterfly(t, y);
    for (int q = 0; q < P; ++q) {
      store_lane<L>(dst + 2 * (static_cast<std::int64_t>(q) * m + j),
                    kScale ? mul(y[q], scale) : y[q]);
    }
  }
}

template <class Real, int P, bool kScale>
void odd_stage(const Real* in, Real* out, int n, int m, const Real* tw, bool inverse, Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  constexpr bool kScalarTail = P > 7;
  const std::int64_t stride = n / P;
  const int groups = n / (P * m);
  const int vector_end = m - m % W;
  const auto vector_butterfly = make_odd_butterfly<V, P>(inverse, kRadix3Rounded);
  const auto scalar_butterfly = make_odd_butterfly<Cx<Real>, P>(inverse, kRadix3Rounded);
  const V vscale = bcast<V>(scale);
  for (int g = 0; g < groups; ++g) {
    const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
    Real* dst = out + 2 * static_cast<std::int64_t>(g) * P * m;
    stage_columns<V, P, kScale>(src, dst, stride, m, 0, vector_end, tw, vector_butterfly, vscale);
    if constexpr (kScalarTail) {
      stage_columns<Cx<Real>, P, kScale>(src, dst, stride, m, vector_end, m, tw, scalar_butterfly,
                                         scale);
    }
  }
}

template <class Real, int P>
void run(const std::complex<Real>* in, std::complex<Real>* out, int n, int m, const Real* tw,
         bool inverse, Real scale) {
  const Real* src = reinterpret_cast<const Real*>(in);
  Real* dst = reinterpret_cast<Real*>(out);
  if (scale != Real(1)) {
    odd_stage<Real, P, true>(src, dst, n, m, tw, inverse, scale);
  } else {
    odd_stage<Real, P, false>(src, dst, n, m, tw, inverse, scale);
  }
}

}  // namespace

template <class Real, int kBits>
void radix3_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale) {
  static_assert(kBits == kKernelBits);
  run<Real, 3>(in, out, n, m, tw, inverse, scale);
}
template <class Real, int kBits>
void radix5_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale) {
  static_assert(kBits == kKernelBits);
  run<Real, 5>(in, out, n, m, tw, inverse, scale);
}
template <class Real, int kBits>
void radix7_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw, bool inverse, Real scale) {
  static_assert(kBits == kKernelBits);
  run<Real, 7>(in, out, n, m, tw, inverse, scale);
}
template <class Real, int kBits>
void radix11_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw, bool inverse, Real scale) {
  static_assert(kBits == kKernelBits);
  run<Real, 11>(in, out, n, m, tw, inverse, scale);
}
template <class Real, int kBits>
void radix13_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw, bool inverse, Real scale) {
  static_assert(kBits == kKernelBits);
  run<Real, 13>(in, out, n, m, tw, inverse, scale);
}

template void radix11_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                 const double* tw, bool inverse, double scale);
template void radix11_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                                const float* tw, bool inverse, float scale);
template void radix13_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                 const double* tw, bool inverse, double scale);
template void radix13_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                                const float* tw, bool inverse, float scale);
template void radix3_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                const double* tw, bool inverse, double scale);
template void radix3_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                               const float* tw, bool inverse, float scale);
template void radix5_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                const double* tw, bool inverse, double scale);
template void radix5_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                               const float* tw, bool inverse, float scale);
template void radix7_stage<double, kKernelBits>(const c128* in, c128* out, int n, int m,
                                                const double* tw, bool inverse, double scale);
template void radix7_stage<float, kKernelBits>(const c64* in, c64* out, int n, int m,
                                               const float* tw, bool inverse, float scale);

}  // namespace wispen
