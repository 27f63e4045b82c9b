// Two consecutive twiddled stages of the same odd radix p (3, 5 or 7) in one pass over the
// row: radix 9, 25 and 49 steps at stage index s >= 1. The p² intermediate values of one group
// and block of W columns stay in a local array between the two stages, so the intermediate row
// is never written. A second sweep on scalar lanes finishes the last m mod W columns.
#include <cstdint>

#include "engine/fft_butterflies.h"
#include "engine/fft_kernels.h"

namespace wispen {
namespace {

using namespace simd;

constexpr double kC3 = -0.49999999999999983;
constexpr double kS3 = 0.8660254037844387;

template <class L, int P>
OddButterfly<L, P> make_butterfly(bool inverse) {
  if constexpr (P == 3) {
    return OddButterfly<L, 3>(inverse, kC3, kS3);
  } else {
    return OddButterfly<L, P>(inverse);
  }
}

// Twiddled input r of a stage of span `span` at column j: x · w_r[j] from a tw_dup block.
template <class L>
WISPEN_INLINE L twiddled(L x, const RealT<L>* tw, std::int64_t span, int r, std::int64_t j) {
  const RealT<L>* w = tw + 2 * (2 * (r - 1) * span + j);
  return cmul_dup(x, load_dup<L>(w), load_dup<L>(w + 2 * span));
}

// Both stages for group g and the columns j of one lane block.
template <class L, int P, bool kScale>
WISPEN_INLINE void paired_block(const RealT<L>* in, RealT<L>* out, std::int64_t n, std::int64_t m,
                                std::int64_t g, std::int64_t j, const RealT<L>* tw_s,
                                const RealT<L>* tw_s1, const OddButterfly<L, P>& butterfly,
                                Const<L> scale) {
  const std::int64_t stride = n / P;
  const std::int64_t outer_groups = n / (P * P * m);
  L u[P][P];
  for (int b = 0; b < P; ++b) {
    const std::int64_t base = (g + b * outer_groups) * m + j;
    L t[P];
    t[0] = load_lane<L>(in + 2 * base);
    for (int r = 1; r < P; ++r)
      t[r] = twiddled(load_lane<L>(in + 2 * (r * stride + base)), tw_s, m, r, j);
    butterfly(t, u[b]);
  }
  RealT<L>* dst = out + 2 * (g * P * P * m + j);
  for (int q = 0; q < P; ++q) {
    const std::int64_t column = q * m + j;
    L t[P], y[P];
    t[0] = u[0][q];
    for (int b = 1; b < P; ++b) t[b] = twiddled(u[b][q], tw_s1, P * m, b, column);
    butterfly(t, y);
    for (int q2 = 0; q2 < P; ++q2) {
      store_lane<L>(dst + 2 * (q2 * P * m + q * m), kScale ? mul(y[q2], scale) : y[q2]);
    }
  }
}

template <class Real, int P, bool kScale>
void paired_stage(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                  bool inverse, Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  const int groups = n / (P * P * m);
  const int vector_end = m - m % W;
  const auto vector_butterfly = make_butterfly<V, P>(inverse);
  const V vscale = bcast<V>(scale);
  for (int g = 0; g < groups; ++g) {
    for (int j = 0; j < vector_end; j += W) {
      paired_block<V, P, kScale>(in, out, n, m, g, j, tw_s, tw_s1, vector_butterfly, vscale);
    }
  }
  if (vector_end == m) return;
  const auto scalar_butterfly = make_butterfly<Cx<Real>, P>(inverse);
  for (int g = 0; g < groups; ++g) {
    for (int j = vector_end; j < m; ++j) {
      paired_block<Cx<Real>, P, kScale>(in, out, n, m, g, j, tw_s, tw_s1, scalar_butterfly, scale);
    }
  }
}

template <class Real, int P>
void run(const std::complex<Real>* in, std::complex<Real>* out, int n, int m, const Real* tw_s,
         const Real* tw_s1, bool inverse, Real scale) {
  const Real* src = reinterpret_cast<const Real*>(in);
  Real* dst = reinterpret_cast<Real*>(out);
  if (scale != Real(1)) {
    paired_stage<Real, P, true>(src, dst, n, m, tw_s, tw_s1, inverse, scale);
  } else {
    paired_stage<Real, P, false>(src, dst, n, m, tw_s, tw_s1, inverse, scale);
  }
}

}  // namespace

void radix9_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                      const double* tw_s1, bool inverse, double scale) {
  run<double, 3>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
void radix9_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                      bool inverse, float scale) {
  run<float, 3>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
void radix25_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                       const double* tw_s1, bool inverse, double scale) {
  run<double, 5>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
void radix25_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                       bool inverse, float scale) {
  run<float, 5>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
void radix49_stage_f64(const c128* in, c128* out, int n, int m, const double* tw_s,
                       const double* tw_s1, bool inverse, double scale) {
  run<double, 7>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}
void radix49_stage_f32(const c64* in, c64* out, int n, int m, const float* tw_s, const float* tw_s1,
                       bool inverse, float scale) {
  run<float, 7>(in, out, n, m, tw_s, tw_s1, inverse, scale);
}

}  // namespace wispen
