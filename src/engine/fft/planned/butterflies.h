// Small DFT butterflies shared by the planned transform's kernels, written once for every lane
// type of simd/complex_lanes.h (vectors of W complex values or one scalar complex value).
// Inputs are already twiddled; outputs are unscaled. The direction enters only through the
// constants the caller passes (signed sines) or the rotation argument (−i forward, +i inverse).
#pragma once

#include "engine/fft/dft_constants.h"
#include "engine/simd/complex_lanes.h"

namespace wispen::simd {
inline namespace WISPEN_KERNEL_ABI {

// 4-point DFT; rot is the rotation mask (vectors) or the inverse flag (scalars).
template <class L, class Rot>
WISPEN_INLINE void butterfly4(L t0, L t1, L t2, L t3, Rot rot, L* y) {
  const L a = add(t0, t2), b = sub(t0, t2), c = add(t1, t3);
  const L d = rotate(sub(t1, t3), rot);  // σ·i·(t1 − t3)
  y[0] = add(a, c);
  y[2] = sub(a, c);
  y[1] = add(b, d);
  y[3] = sub(b, d);
}

// The same with the direction as a tag: b ± σi·d straight from the part-swapped d by one
// add-subtract and one fused multiply-subtract-add by 1 (exact), with no sign mask.
template <class L, bool kInverse>
WISPEN_INLINE void butterfly4(L t0, L t1, L t2, L t3, Turn<kInverse>, L* y) {
  const L a = add(t0, t2), b = sub(t0, t2), c = add(t1, t3);
  const L s = swap_parts(sub(t1, t3));
  const L plus_i = addsub(b, s);                    // b + i·(t1 − t3)
  const L minus_i = fmsubadd(b, bcast<L>(1.0), s);  // b − i·(t1 − t3)
  y[0] = add(a, c);
  y[2] = sub(a, c);
  y[1] = kInverse ? plus_i : minus_i;
  y[3] = kInverse ? minus_i : plus_i;
}

// √½ rounded to double, the constant of the 8-point butterfly.
inline constexpr double kSqrtHalf = 0.7071067811865476;

// 8-point DFT of x[0..7] as two 4-point DFTs; half is √½ (positive).
template <class L, class Rot>
WISPEN_INLINE void butterfly8(const L* x, Rot rot, Const<L> half, L* y) {
  L e[4], o[4];
  butterfly4(x[0], x[2], x[4], x[6], rot, e);
  butterfly4(x[1], x[3], x[5], x[7], rot, o);
  // o_u · exp(σ·2πi·u/8): u = 1: √½(o + σi·o); u = 2: σi·o; u = 3: √½(σi·o − o).
  const L r1 = rotate(o[1], rot), r3 = rotate(o[3], rot);
  const L w1 = mul(add(o[1], r1), half), w2 = rotate(o[2], rot), w3 = mul(sub(r3, o[3]), half);
  y[0] = add(e[0], o[0]);
  y[4] = sub(e[0], o[0]);
  y[1] = add(e[1], w1);
  y[5] = sub(e[1], w1);
  y[2] = add(e[2], w2);
  y[6] = sub(e[2], w2);
  y[3] = add(e[3], w3);
  y[7] = sub(e[3], w3);
}

// 3-point DFT: c = t0 + c3·(t1 + t2), d = s·(t1 − t2), y1 = c − i·d, y2 = c + i·d, where s is
// +sin(2π/3) forward and −sin(2π/3) inverse. c ∓ i·d come straight from the part-swapped d by
// one fused multiply-subtract-add by 1 (exact) and one add-subtract, with no sign flips; the
// odd butterflies below form A ∓ i·B the same way.
template <class L>
WISPEN_INLINE void butterfly3(L t0, L t1, L t2, Const<L> c3, Const<L> s, L* y) {
  const L a = add(t1, t2), b = sub(t1, t2);
  y[0] = add(t0, a);
  const L c = fmadd(a, c3, t0);
  const L d = swap_parts(mul(b, s));
  y[1] = fmsubadd(c, bcast<L>(1.0), d);  // c − i·d
  y[2] = addsub(c, d);                   // c + i·d
}

// Constants of a p-point odd butterfly in symmetric-pair form: cos[q][k] = cos(2πqk/p) and
// sin[q][k] = sin(2πqk/p) (forward) or its negation (inverse), q, k = 1..h, stored [q-1][k-1].
template <class L, int P>
struct OddConstants {
  static constexpr int kHalf = (P - 1) / 2;
  Const<L> cos[kHalf][kHalf];
  Const<L> sin[kHalf][kHalf];

  OddConstants(const double (*cos_matrix)[kHalf], const double (*sin_matrix)[kHalf], bool inverse) {
    for (int q = 0; q < kHalf; ++q) {
      for (int k = 0; k < kHalf; ++k) {
        cos[q][k] = bcast<L>(cos_matrix[q][k]);
        sin[q][k] = bcast<L>(inverse ? -sin_matrix[q][k] : sin_matrix[q][k]);
      }
    }
  }
};

// p-point DFT of t[0..p-1] (p = 5, 7, 11, 13): a_k = t_k + t_{p−k}, b_k = t_k − t_{p−k};
// A_q = t0 + Σ cos[q][k]·a_k, B_q = Σ sin[q][k]·b_k; y_q = A_q − i·B_q, y_{p−q} = A_q + i·B_q.
template <class L, int P>
WISPEN_INLINE void butterfly_odd(const L* t, const OddConstants<L, P>& k, L* y) {
  constexpr int h = (P - 1) / 2;
  L a[h], b[h];
  L sum = t[0];
  for (int j = 0; j < h; ++j) {
    a[j] = add(t[j + 1], t[P - 1 - j]);
    b[j] = sub(t[j + 1], t[P - 1 - j]);
    sum = add(sum, a[j]);
  }
  y[0] = sum;
  for (int q = 0; q < h; ++q) {
    L acc = t[0];
    L bs = mul(b[0], k.sin[q][0]);
    for (int j = 0; j < h; ++j) acc = fmadd(a[j], k.cos[q][j], acc);
    for (int j = 1; j < h; ++j) bs = fmadd(b[j], k.sin[q][j], bs);
    const L swapped = swap_parts(bs);
    y[q + 1] = fmsubadd(acc, bcast<L>(1.0), swapped);  // A − i·B
    y[P - 1 - q] = addsub(acc, swapped);               // A + i·B
  }
}

// The odd-prime matrices of dft_constants.h by radix.
template <int P>
WISPEN_INLINE const double (*cos_matrix())[(P - 1) / 2] {
  if constexpr (P == 5) return dft_cos_5;
  if constexpr (P == 7) return dft_cos_7;
  if constexpr (P == 11) return dft_cos_11;
  if constexpr (P == 13) return dft_cos_13;
}
template <int P>
WISPEN_INLINE const double (*sin_matrix())[(P - 1) / 2] {
  if constexpr (P == 5) return dft_sin_5;
  if constexpr (P == 7) return dft_sin_7;
  if constexpr (P == 11) return dft_sin_11;
  if constexpr (P == 13) return dft_sin_13;
}

// A p-point DFT (p = 3, 5, 7, 11, 13) with its direction's constants set up once per call.
// Radix 3 takes its two constants from the caller (the kernel families round them
// differently); the others read the shared matrices.
template <class L, int P>
struct OddButterfly {
  OddConstants<L, P> k;
  explicit OddButterfly(bool inverse) : k(cos_matrix<P>(), sin_matrix<P>(), inverse) {}
  WISPEN_INLINE void operator()(const L* t, L* y) const { butterfly_odd<L, P>(t, k, y); }
};
template <class L>
struct OddButterfly<L, 3> {
  Const<L> c3, s;
  OddButterfly(bool inverse, double c3_value, double s3_value)
      : c3(bcast<L>(c3_value)), s(bcast<L>(inverse ? -s3_value : s3_value)) {}
  WISPEN_INLINE void operator()(const L* t, L* y) const { butterfly3(t[0], t[1], t[2], c3, s, y); }
};

}  // namespace WISPEN_KERNEL_ABI
}  // namespace wispen::simd
