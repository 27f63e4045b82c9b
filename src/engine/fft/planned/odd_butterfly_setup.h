// The odd-prime butterfly of a kernel family (radix 3, 5, 7, 11, 13), built once per call and
// passed by reference into the vector loops and the loops over what they leave. Radix 3 takes its
// two constants from the family: the first passes and the fused pairs of twiddled stages use a c3
// three units in the last place above −0.5, the single twiddled stages the rounded values of cos
// and sin 2π/3. Each family's results are fixed by its constants, so they are named here rather
// than unified. The odd kernels also share how a range of columns (or groups) is split between
// vector widths.
#pragma once

#include <algorithm>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"

namespace wispen::simd {
inline namespace WISPEN_KERNEL_ABI {

// c3 = cos 2π/3 and s3 = sin 2π/3 as one family rounds them.
struct Radix3Constants {
  double c3, s3;
};
inline constexpr Radix3Constants kRadix3Offset{-0.49999999999999983, 0.8660254037844387};
inline constexpr Radix3Constants kRadix3Rounded{-0.5, 0.8660254037844386};

// The radix-P butterfly of the direction; k3 is used by radix 3 only.
template <class L, int P>
OddButterfly<L, P> make_odd_butterfly(bool inverse, Radix3Constants k3) {
  if constexpr (P == 3) {
    return OddButterfly<L, 3>(inverse, k3.c3, k3.s3);
  } else {
    return OddButterfly<L, P>(inverse);
  }
}

// Complex values per lane of lane type L (1 for Cx and Cx128).
template <class L>
inline constexpr int kLanesOf = static_cast<int>(sizeof(L) / (2 * sizeof(RealT<L>)));
template <class Real>
inline constexpr int kLanesOf<Cx128<Real>> = 1;

// Runs sweep(lane, begin, end) over the columns of [first, last) that whole vectors of this
// file's width cover, counted from column 0 of [0, count), and, in the 512-bit build, sweep with
// 256-bit lanes over what those leave of the 256-bit build's vector range; the columns left after
// that run on one-value lanes (Cx128). Both builds so give each column the same lanes'
// operations and the same bits. A part [first, last) of the columns whose bounds are whole
// 512-bit vectors (or count) runs each column with the same lanes as the whole range does.
// Sweeps should be WISPEN_INLINE_LAMBDA: three instances in one caller are past what the
// compiler inlines on its own (outlined, float 1155 and 2310 ran 3 % more instructions).
template <class Real, class Sweep>
WISPEN_INLINE void vector_sweeps(int count, Sweep&& sweep, int first = 0, int last = -1) {
  if (last < 0) last = count;
  const int wide_end = std::min(last, count - count % kWidth<Real>);
  int end = std::max(first, wide_end);
  if (wide_end > first) sweep(Vec<Real>{}, first, wide_end);
  if constexpr (kKernelBits == 512) {
    const int half_end = std::min(last, count - count % kWidth<Real, 256>);
    if (half_end > end) sweep(typename VecOf<Real, 256>::type{}, end, half_end);
    end = std::max(end, half_end);
  }
  if (last > end) sweep(Cx128<Real>{}, end, last);
}

}  // namespace WISPEN_KERNEL_ABI
}  // namespace wispen::simd
