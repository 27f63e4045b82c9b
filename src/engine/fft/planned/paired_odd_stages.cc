// Two consecutive twiddled odd-radix stages in one pass over the row, at stage index s >= 1:
// equal radices p (3, 5 or 7: radix 9, 25 and 49 steps), and the distinct pairs p1 < p2 that
// ascending lists of odd primes hold (3·5, 3·7, 5·7, 7·11). The p1·p2 intermediate values of
// one group and block of W columns stay in a local array between the two stages, so the
// intermediate row is never written. A second sweep on one-value lanes (Cx128) finishes the last m
// mod W columns. Built at 256 and at 512 bits (see simd/complex_lanes.h).
#include <cstdint>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"
#include "engine/fft/planned/odd_butterfly_setup.h"

namespace wispen {
namespace {

using namespace simd;

// Twiddled input r of a stage of span `span` at column j: x · w_r[j] from a tw_dup block.
template <class L>
WISPEN_INLINE L twiddled(L x, const RealT<L>* tw, std::int64_t span, int r, std::int64_t j) {
  const RealT<L>* w = tw + 2 * (2 * (r - 1) * span + j);
  return cmul_dup(x, load_dup<L>(w), load_dup<L>(w + 2 * span));
}

// Both stages for group g and the columns j of one lane block: radix P1 at span m, then P2 at
// span P1·m. u[b][q] is output q of the first stage's group g + b·(n/(P1·P2·m)).
template <class L, int P1, int P2, bool kScale>
WISPEN_INLINE void paired_block(const RealT<L>* in, RealT<L>* out, std::int64_t n, std::int64_t m,
                                std::int64_t g, std::int64_t j, const RealT<L>* tw_s,
                                const RealT<L>* tw_s1, const OddButterfly<L, P1>& first,
                                const OddButterfly<L, P2>& second, Const<L> scale) {
  const std::int64_t stride = n / P1;
  const std::int64_t outer_groups = n / (P1 * P2 * m);
  L u[P2][P1];
  for (int b = 0; b < P2; ++b) {
    const std::int64_t base = (g + b * outer_groups) * m + j;
    L t[P1];
    t[0] = load_lane<L>(in + 2 * base);
    for (int r = 1; r < P1; ++r)
      t[r] = twiddled(load_lane<L>(in + 2 * (r * stride + base)), tw_s, m, r, j);
    first(t, u[b]);
  }
  RealT<L>* dst = out + 2 * (g * P1 * P2 * m + j);
  for (int q = 0; q < P1; ++q) {
    const std::int64_t column = q * m + j;
    L t[P2], y[P2];
    t[0] = u[0][q];
    for (int b = 1; b < P2; ++b) t[b] = twiddled(u[b][q], tw_s1, P1 * m, b, column);
    second(t, y);
    for (int q2 = 0; q2 < P2; ++q2) {
      store_lane<L>(dst + 2 * (q2 * P1 * m + q * m), kScale ? mul(y[q2], scale) : y[q2]);
    }
  }
}

template <class Real, int P1, int P2, bool kScale>
void paired_stage(const Real* in, Real* out, int n, int m, const Real* tw_s, const Real* tw_s1,
                  bool inverse, Real scale, const StepSlice* slice) {
  const StepSlice range = slice_or_whole(slice, n / (P1 * P2 * m), m);
  vector_sweeps<Real>(
      m,
      [&](auto lane, int j_begin, int j_end) WISPEN_INLINE_LAMBDA {
        using L = decltype(lane);
        constexpr int kLanes = kLanesOf<L>;
        const auto first = make_odd_butterfly<L, P1>(inverse, kRadix3Offset);
        const auto second = make_odd_butterfly<L, P2>(inverse, kRadix3Offset);
        const L vscale = bcast<L>(scale);
        for (int g = range.group_begin; g < range.group_end; ++g) {
          for (int j = j_begin; j < j_end; j += kLanes) {
            paired_block<L, P1, P2, kScale>(in, out, n, m, g, j, tw_s, tw_s1, first, second,
                                            vscale);
          }
        }
      },
      range.column_begin, range.column_end);
}

template <class Real, int P1, int P2 = P1>
void run(const std::complex<Real>* in, std::complex<Real>* out, int n, int m, const Real* tw_s,
         const Real* tw_s1, bool inverse, Real scale, const StepSlice* slice) {
  const Real* src = reinterpret_cast<const Real*>(in);
  Real* dst = reinterpret_cast<Real*>(out);
  if (scale != Real(1)) {
    paired_stage<Real, P1, P2, true>(src, dst, n, m, tw_s, tw_s1, inverse, scale, slice);
  } else {
    paired_stage<Real, P1, P2, false>(src, dst, n, m, tw_s, tw_s1, inverse, scale, slice);
  }
}

// The distinct pairs served.
template <class Real>
using PairKernel = void (*)(const std::complex<Real>*, std::complex<Real>*, int, int, const Real*,
                            const Real*, bool, Real, const StepSlice*);
template <class Real>
struct DistinctPair {
  int p1, p2;
  PairKernel<Real> kernel;
};
template <class Real>
constexpr DistinctPair<Real> kDistinctPairs[] = {{3, 5, run<Real, 3, 5>},
                                                 {3, 7, run<Real, 3, 7>},
                                                 {5, 7, run<Real, 5, 7>},
                                                 {7, 11, run<Real, 7, 11>}};

template <class Real>
const DistinctPair<Real>* find_pair(int p1, int p2) {
  for (const DistinctPair<Real>& d : kDistinctPairs<Real>) {
    if (d.p1 == p1 && d.p2 == p2) return &d;
  }
  return nullptr;
}

}  // namespace

template <class Real, int kBits>
void radix9_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                  const Real* tw_s, const Real* tw_s1, bool inverse, Real scale,
                  const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 3>(in, out, n, m, tw_s, tw_s1, inverse, scale, slice);
}
template <class Real, int kBits>
void radix25_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw_s, const Real* tw_s1, bool inverse, Real scale,
                   const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 5>(in, out, n, m, tw_s, tw_s1, inverse, scale, slice);
}
template <class Real, int kBits>
void radix49_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m,
                   const Real* tw_s, const Real* tw_s1, bool inverse, Real scale,
                   const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  run<Real, 7>(in, out, n, m, tw_s, tw_s1, inverse, scale, slice);
}
template <class Real, int kBits>
void odd_pair_stage(const std::complex<Real>* in, std::complex<Real>* out, int n, int m, int p1,
                    int p2, const Real* tw_s, const Real* tw_s1, bool inverse, Real scale,
                    const StepSlice* slice) {
  static_assert(kBits == kKernelBits);
  find_pair<Real>(p1, p2)->kernel(in, out, n, m, tw_s, tw_s1, inverse, scale, slice);
}

#define WISPEN_SQUARE_STAGE_INSTANCES(name)                                                      \
  template void name<double, kKernelBits>(const c128*, c128*, int, int, const double*,           \
                                          const double*, bool, double, const StepSlice*);        \
  template void name<float, kKernelBits>(const c64*, c64*, int, int, const float*, const float*, \
                                         bool, float, const StepSlice*);
WISPEN_SQUARE_STAGE_INSTANCES(radix9_stage)
WISPEN_SQUARE_STAGE_INSTANCES(radix25_stage)
WISPEN_SQUARE_STAGE_INSTANCES(radix49_stage)
#undef WISPEN_SQUARE_STAGE_INSTANCES
template void odd_pair_stage<double, kKernelBits>(const c128*, c128*, int, int, int, int,
                                                  const double*, const double*, bool, double,
                                                  const StepSlice*);
template void odd_pair_stage<float, kKernelBits>(const c64*, c64*, int, int, int, int, const float*,
                                                 const float*, bool, float, const StepSlice*);

#if !defined(WISPEN_KERNEL_BITS) || WISPEN_KERNEL_BITS != 512
bool odd_pair_fused(int p1, int p2) {
  return find_pair<double>(p1, p2) != nullptr;
}
#endif

}  // namespace wispen
