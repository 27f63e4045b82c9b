// Split and merge steps of the real FFT. Both walk the bin pairs (k, m − k) in ascending k:
// a vector part handles W pairs per step (W = 2 complex doubles or 4 complex floats per 256-bit
// vector; the mirrored bins are loaded as one vector and reversed in registers) while the
// group's last bin stays below m/2, then a half vector once more where W/2 pairs still fit below
// m/2 (a short row has only a few pairs after its vectors; this made the split and merge of
// 16- to 64-point float rows some 15 to 20 % faster), and a scalar part finishes the rest, always
// including the middle bin of an even m, which is written twice (the second value stays).
//
// Legend: Z the half-length spectrum, X the bins, E the even part ½(Z[k] + conj Z[m−k]),
// O the odd part −½i(Z[k] − conj Z[m−k]), W = exp(−2πik/n); X[k] = E + W·O and
// X[m−k] = conj(E − W·O). The vector part forms s = Z[k] + conj Z[m−k] and
// d = Z[k] − conj Z[m−k] with one alternating add-subtract each, folds the −i of O into the
// twiddle (W·(−i·d) = d·(wi − i·wr)), and applies the 0.5 factors once, after the sums.
//
// The file is also built at 512 bits (WISPEN_KERNEL_BITS=512): that build holds only the vector
// parts of the long-row complex split and of the merge, which the 256-bit forms call first
// when the kernel width is 512 (simd/kernel_width.h) and then finish from where they stopped
// with their own 256-bit vectors and scalar bins, so both widths give the same bits.
#include "engine/rfft/split_merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/simd/complex_lanes.h"
#include "engine/simd/kernel_width.h"

#if defined(WISPEN_KERNEL_BITS) && WISPEN_KERNEL_BITS == 512
#define WISPEN_SPLIT_WIDE_BUILD 1
#else
#define WISPEN_SPLIT_WIDE_BUILD 0
#endif

namespace wispen {
namespace {

using simd::Vec;

// ---- vector helpers -----------------------------------------------------------------------

// The complex values of v in reverse order (the 512-bit build reverses its own width).
[[maybe_unused]] WISPEN_INLINE __m256d reverse_cx(__m256d v) {
  return _mm256_permute2f128_pd(v, v, 0x01);
}
[[maybe_unused]] WISPEN_INLINE __m256 reverse_cx(__m256 v) {
  const __m256 halves = _mm256_permute2f128_ps(v, v, 0x01);
  return _mm256_permute_ps(halves, _MM_SHUFFLE(1, 0, 3, 2));
}
#if WISPEN_SPLIT_WIDE_BUILD
WISPEN_INLINE __m512d reverse_cx(__m512d v) {
  return __builtin_shufflevector(v, v, 6, 7, 4, 5, 2, 3, 0, 1);
}
WISPEN_INLINE __m512 reverse_cx(__m512 v) {
  const __m512d d = _mm512_castps_pd(v);
  return _mm512_castpd_ps(__builtin_shufflevector(d, d, 7, 6, 5, 4, 3, 2, 1, 0));
}
#endif

template <class V>
WISPEN_INLINE V conj(V v) {
  return simd::xor_bits(v, simd::sign_of_imag_lanes<V>());
}

// a + conj b and a − conj b.
template <class V>
WISPEN_INLINE V plus_conj(V a, V b) {
  return simd::fmsubadd(a, simd::bcast<V>(1.0), b);
}
template <class V>
WISPEN_INLINE V minus_conj(V a, V b) {
  return simd::addsub(a, b);
}

// x·(p + i·q) with p and q duplicated: x·p − swap(x)·q in the real lanes, + in the imaginary.
template <class V>
WISPEN_INLINE V cmul_pq(V x, V p, V q) {
  return simd::fmaddsub(x, p, simd::mul(simd::swap_parts(x), q));
}
// x·(p − i·q): x·p + swap(x)·q in the real lanes, − in the imaginary.
template <class V>
WISPEN_INLINE V cmul_p_minus_iq(V x, V p, V q) {
  return simd::fmsubadd(x, p, simd::mul(simd::swap_parts(x), q));
}

// 8-byte non-temporal stores of v; they need no alignment beyond that of the element.
template <class Real, class V>
WISPEN_INLINE void stream_8bytes(Real* dst, V v) {
  constexpr int kWords = sizeof(V) / 8;
  alignas(64) long long bits[kWords];
  simd::store(reinterpret_cast<Real*>(bits), v);
  long long* p = reinterpret_cast<long long*>(dst);
  for (int i = 0; i < kWords; ++i) _mm_stream_si64(p + i, bits[i]);
}

// The vector part of the long-row complex split from bin k on, W bins of vector type V a step
// while the step's last bin stays below m/2; returns the first bin left.
template <class V, class Real, bool kStreaming>
WISPEN_INLINE int split_vectors(const Real* z, Real* row, int m, int k, int vector_end,
                                const Real* w) {
  constexpr int W = static_cast<int>(sizeof(V) / (2 * sizeof(Real)));
  const V one_half = simd::bcast<V>(0.5);
  for (; k + W <= vector_end; k += W) {
    const int mirror = m - k - (W - 1);
    const V a = simd::load_like<V>(z + 2 * k);
    const V b = reverse_cx(simd::load_like<V>(z + 2 * mirror));  // lane i: Z[m − k − i]
    const V s = plus_conj(a, b);
    const V d = minus_conj(a, b);
    const V tw = simd::load_like<V>(w + 2 * k);
    const V t = cmul_p_minus_iq(d, simd::dup_imag(tw), simd::dup_real(tw));  // W·(−i·d)
    const V x = simd::mul(simd::add(s, t), one_half);
    const V y = conj(simd::mul(simd::sub(s, t), one_half));
    if constexpr (kStreaming) {
      stream_8bytes(row + 2 * k, x);
      stream_8bytes(row + 2 * mirror, reverse_cx(y));
    } else {
      simd::store(row + 2 * k, x);
      simd::store(row + 2 * mirror, reverse_cx(y));
    }
  }
  return k;
}

// The vector part of the long-row merge from bin k on (as split_vectors).
template <class V, class Real>
WISPEN_INLINE int merge_vectors(const Real* x, Real* z, int m, int k, int vector_end,
                                const Real* w) {
  constexpr int W = static_cast<int>(sizeof(V) / (2 * sizeof(Real)));
  const V one_half = simd::bcast<V>(0.5);
  for (; k + W <= vector_end; k += W) {
    const int mirror = m - k - (W - 1);
    const V a = simd::load_like<V>(x + 2 * k);
    const V b = reverse_cx(simd::load_like<V>(x + 2 * mirror));  // lane i: X[m − k − i]
    const V s = plus_conj(a, b);
    const V tw = simd::load_like<V>(w + 2 * k);  // cos θk and sin θk, θk = −2πk/n
    // i·O = i·d·exp(+2πik/n) = d·(sin θk + i·cos θk)
    const V io = cmul_pq(minus_conj(a, b), simd::dup_imag(tw), simd::dup_real(tw));
    simd::store(z + 2 * k, simd::mul(simd::add(s, io), one_half));
    simd::store(z + 2 * mirror, reverse_cx(conj(simd::mul(simd::sub(s, io), one_half))));
  }
  return k;
}

}  // namespace

#if WISPEN_SPLIT_WIDE_BUILD

template <class Real, int kBits>
int rfft_split_vectors(const std::complex<Real>* z, std::complex<Real>* row, bool streaming, int m,
                       const Real* w, int begin, int vector_end) {
  static_assert(kBits == simd::kKernelBits);
  const Real* zr = reinterpret_cast<const Real*>(z);
  Real* out = reinterpret_cast<Real*>(row);
  return streaming ? split_vectors<Vec<Real>, Real, true>(zr, out, m, begin, vector_end, w)
                   : split_vectors<Vec<Real>, Real, false>(zr, out, m, begin, vector_end, w);
}
template <class Real, int kBits>
int irfft_merge_vectors(const std::complex<Real>* x, std::complex<Real>* z, int m, const Real* w,
                        int begin, int vector_end) {
  static_assert(kBits == simd::kKernelBits);
  return merge_vectors<Vec<Real>>(reinterpret_cast<const Real*>(x), reinterpret_cast<Real*>(z), m,
                                  begin, vector_end, w);
}
template int rfft_split_vectors<double, 512>(const std::complex<double>*, std::complex<double>*,
                                             bool, int, const double*, int, int);
template int rfft_split_vectors<float, 512>(const std::complex<float>*, std::complex<float>*, bool,
                                            int, const float*, int, int);
template int irfft_merge_vectors<double, 512>(const std::complex<double>*, std::complex<double>*,
                                              int, const double*, int, int);
template int irfft_merge_vectors<float, 512>(const std::complex<float>*, std::complex<float>*, int,
                                             const float*, int, int);

#else

namespace {

// Powers of the W bins of x (ascending from k) and of y (lane i = bin m − k − i), stored as the
// outputs at k.. and, reversed, at m − k − W + 1.. .
inline void store_powers(double* lo, double* hi, __m256d x, __m256d y, bool root) {
  __m256d p = _mm256_hadd_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));  // x0 y0 x1 y1
  if (root) p = _mm256_sqrt_pd(p);
  p = _mm256_permute4x64_pd(p, _MM_SHUFFLE(3, 1, 2, 0));  // x0 x1 y0 y1
  _mm_storeu_pd(lo, _mm256_castpd256_pd128(p));
  const __m128d ys = _mm256_extractf128_pd(p, 1);
  _mm_storeu_pd(hi, _mm_shuffle_pd(ys, ys, 0x1));
}
inline void store_powers(float* lo, float* hi, __m256 x, __m256 y, bool root) {
  __m256 p = _mm256_hadd_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y));
  if (root) p = _mm256_sqrt_ps(p);
  p = _mm256_permutevar8x32_ps(p, _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
  _mm_storeu_ps(lo, _mm256_castps256_ps128(p));
  const __m128 ys = _mm256_extractf128_ps(p, 1);
  _mm_storeu_ps(hi, _mm_shuffle_ps(ys, ys, _MM_SHUFFLE(0, 1, 2, 3)));
}

// Twiddles of bins k..k+W-1 as duplicated real and imaginary parts. The long-row instance reads
// the interleaved array and duplicates in registers; the short one reads the duplicated arrays.
template <class Real, bool kLong>
inline void load_twiddle(const Real* interleaved, const Real* re_dup, const Real* im_dup,
                         std::int64_t k, Vec<Real>& wr, Vec<Real>& wi) {
  if constexpr (kLong) {
    const Vec<Real> w = simd::load(interleaved + 2 * k);
    wr = simd::dup_real(w);
    wi = simd::dup_imag(w);
  } else {
    wr = simd::load(re_dup + 2 * k);
    wi = simd::load(im_dup + 2 * k);
  }
}

// Half vectors: the first W/2 complex values of a 256-bit vector (one for double, two for float),
// the upper lanes zero. The arithmetic of the full vectors on them gives every lane the bits it
// gets in a full vector, so a short row's last pairs below m/2 take the vector formulas too.
inline __m256d load_half(const double* p) {
  return _mm256_zextpd128_pd256(_mm_loadu_pd(p));
}
inline __m256 load_half(const float* p) {
  return _mm256_zextps128_ps256(_mm_loadu_ps(p));
}
inline void store_half(double* p, __m256d v) {
  _mm_storeu_pd(p, _mm256_castpd256_pd128(v));
}
inline void store_half(float* p, __m256 v) {
  _mm_storeu_ps(p, _mm256_castps256_ps128(v));
}
// The complex values of a half vector in reverse order.
inline __m256d reverse_half(__m256d v) {
  return v;
}
inline __m256 reverse_half(__m256 v) {
  return _mm256_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2));
}
template <class Real, bool kLong>
inline void load_half_twiddle(const Real* interleaved, const Real* re_dup, const Real* im_dup,
                              std::int64_t k, Vec<Real>& wr, Vec<Real>& wi) {
  if constexpr (kLong) {
    const Vec<Real> w = load_half(interleaved + 2 * k);
    wr = simd::dup_real(w);
    wi = simd::dup_imag(w);
  } else {
    wr = load_half(re_dup + 2 * k);
    wi = load_half(im_dup + 2 * k);
  }
}

// ---- output forms of the split -------------------------------------------------------------

template <class Real, bool kStreaming>
struct ComplexBins {
  Real* row;
  void edges(Real x0, Real xm, int m) {
    row[0] = x0;
    row[1] = 0;
    row[2 * m] = xm;
    row[2 * m + 1] = 0;
  }
  // The first bin the 256-bit vectors take: past the 512-bit vectors' bins at that width.
  int wide_vectors(const std::complex<Real>* z, int m, const Real* w, int begin, int vector_end) {
    if (simd::kernel_width() != simd::KernelWidth::k512) return begin;
    return rfft_split_vectors<Real, 512>(z, reinterpret_cast<std::complex<Real>*>(row), kStreaming,
                                         m, w, begin, vector_end);
  }
  void group(int k, int mirror, Vec<Real> x, Vec<Real> y) {
    if constexpr (kStreaming) {
      stream_8bytes(row + 2 * k, x);
      stream_8bytes(row + 2 * mirror, reverse_cx(y));
    } else {
      simd::store(row + 2 * k, x);
      simd::store(row + 2 * mirror, reverse_cx(y));
    }
  }
  void one(int k, Real re, Real im) {
    row[2 * k] = re;
    row[2 * k + 1] = im;
  }
  void finish() {
    if constexpr (kStreaming) _mm_sfence();
  }
};

// Power (kRoot false) or magnitude (kRoot true) rows.
template <class Real, bool kRoot>
struct RealBins {
  Real* row;
  void edges(Real x0, Real xm, int m) {
    row[0] = kRoot ? std::fabs(x0) : x0 * x0;
    row[m] = kRoot ? std::fabs(xm) : xm * xm;
  }
  int wide_vectors(const std::complex<Real>*, int, const Real*, int begin, int) { return begin; }
  void group(int k, int mirror, Vec<Real> x, Vec<Real> y) {
    store_powers(row + k, row + mirror, x, y, kRoot);
  }
  void one(int k, Real re, Real im) {
    const Real p = re * re + im * im;
    row[k] = kRoot ? std::sqrt(p) : p;
  }
  void finish() {}
};

// ---- the split -----------------------------------------------------------------------------

// The pairs of a step: the range's, or all of them.
inline BinPairs pairs_or_all(const BinPairs* pairs, int m) {
  return pairs != nullptr ? *pairs : BinPairs{1, m / 2 + 1};
}

template <class Real, bool kLong, class Out>
void split(const std::complex<Real>* zc, Out out, int m, const std::complex<double>* tw,
           const RfftTwiddles<Real>* rtw, BinPairs pairs) {
  using V = Vec<Real>;
  constexpr int W = simd::kWidth<Real>;
  const Real* z = reinterpret_cast<const Real*>(zc);
  if (pairs.begin == 1) out.edges(z[0] + z[1], z[0] - z[1], m);

  // Vectors while their bins stay below m/2 and in the range; the scalar bins finish it.
  const int vector_end = std::min(pairs.end, m / 2);
  const V one_half = simd::bcast<V>(0.5);
  // Table addresses held in locals: the output stores could otherwise alias the records.
  const Real* w = rtw->w.data();
  const Real* w_re = rtw->w_re_dup.data();
  const Real* w_im = rtw->w_im_dup.data();
  int k = pairs.begin;
  if constexpr (kLong) k = out.wide_vectors(zc, m, w, k, vector_end);
  for (; k + W <= vector_end; k += W) {
    const int mirror = m - k - (W - 1);
    const V a = simd::load(z + 2 * k);
    const V b = reverse_cx(simd::load(z + 2 * mirror));  // lane i: Z[m − k − i]
    const V s = plus_conj(a, b);
    const V d = minus_conj(a, b);
    V wr, wi;
    load_twiddle<Real, kLong>(w, w_re, w_im, k, wr, wi);
    const V t = cmul_p_minus_iq(d, wi, wr);  // W·(−i·d)
    const V x = simd::mul(simd::add(s, t), one_half);
    const V y = conj(simd::mul(simd::sub(s, t), one_half));
    out.group(k, mirror, x, y);
  }
  if (constexpr int P = W / 2; k + P <= vector_end) {
    const V a = load_half(z + 2 * k);
    const V b = reverse_half(load_half(z + 2 * (m - k - (P - 1))));  // lane i: Z[m − k − i]
    const V s = plus_conj(a, b);
    const V d = minus_conj(a, b);
    V wr, wi;
    load_half_twiddle<Real, kLong>(w, w_re, w_im, k, wr, wi);
    const V t = cmul_p_minus_iq(d, wi, wr);
    alignas(32) Real xs[2 * W], ys[2 * W];
    simd::store(xs, simd::mul(simd::add(s, t), one_half));
    simd::store(ys, conj(simd::mul(simd::sub(s, t), one_half)));
    for (int i = 0; i < P; ++i) {
      out.one(k + i, xs[2 * i], xs[2 * i + 1]);
      out.one(m - k - i, ys[2 * i], ys[2 * i + 1]);
    }
    k += P;
  }
  for (; k < pairs.end; ++k) {
    const int c = m - k;
    const Real wr = static_cast<Real>(tw[k].real()), wi = static_cast<Real>(tw[k].imag());
    const Real e_re = Real(0.5) * (z[2 * k] + z[2 * c]);
    const Real e_im = Real(0.5) * (z[2 * k + 1] - z[2 * c + 1]);
    const Real a = Real(0.5) * (z[2 * k + 1] + z[2 * c + 1]);
    const Real b = Real(0.5) * (z[2 * k] - z[2 * c]);
    const Real t_re = std::fma(wr, a, wi * b);
    const Real t_im = std::fma(wi, a, -(wr * b));
    out.one(k, e_re + t_re, e_im + t_im);
    out.one(c, e_re - t_re, t_im - e_im);
  }
  out.finish();
}

// ---- the merge -----------------------------------------------------------------------------

template <class Real, bool kLong>
void merge(const std::complex<Real>* xc, std::complex<Real>* zc, int m,
           const RfftTwiddles<Real>* rtw, BinPairs pairs) {
  using V = Vec<Real>;
  constexpr int W = simd::kWidth<Real>;
  const Real* x = reinterpret_cast<const Real*>(xc);
  Real* z = reinterpret_cast<Real*>(zc);
  if (pairs.begin == 1) {
    const Real x0 = x[0], xm = x[2 * m];
    z[0] = Real(0.5) * (x0 + xm);
    z[1] = Real(0.5) * (x0 - xm);
  }

  const int vector_end = std::min(pairs.end, m / 2);
  const V one_half = simd::bcast<V>(0.5);
  const Real* w = rtw->w.data();
  const Real* w_re = rtw->w_re_dup.data();
  const Real* w_im = rtw->w_im_dup.data();
  int k = pairs.begin;
  if constexpr (kLong) {
    if (simd::kernel_width() == simd::KernelWidth::k512)
      k = irfft_merge_vectors<Real, 512>(xc, zc, m, w, k, vector_end);
  }
  for (; k + W <= vector_end; k += W) {
    const int mirror = m - k - (W - 1);
    const V a = simd::load(x + 2 * k);
    const V b = reverse_cx(simd::load(x + 2 * mirror));  // lane i: X[m − k − i]
    const V s = plus_conj(a, b);
    V vr, vi;  // cos θk and sin θk, θk = −2πk/n
    load_twiddle<Real, kLong>(w, w_re, w_im, k, vr, vi);
    // i·O = i·d·exp(+2πik/n) = d·(sin θk + i·cos θk)
    const V io = cmul_pq(minus_conj(a, b), vi, vr);
    simd::store(z + 2 * k, simd::mul(simd::add(s, io), one_half));
    simd::store(z + 2 * mirror, reverse_cx(conj(simd::mul(simd::sub(s, io), one_half))));
  }
  if (constexpr int P = W / 2; k + P <= vector_end) {
    const int mirror = m - k - (P - 1);
    const V a = load_half(x + 2 * k);
    const V b = reverse_half(load_half(x + 2 * mirror));  // lane i: X[m − k − i]
    const V s = plus_conj(a, b);
    V vr, vi;
    load_half_twiddle<Real, kLong>(w, w_re, w_im, k, vr, vi);
    const V io = cmul_pq(minus_conj(a, b), vi, vr);
    store_half(z + 2 * k, simd::mul(simd::add(s, io), one_half));
    store_half(z + 2 * mirror, reverse_half(conj(simd::mul(simd::sub(s, io), one_half))));
    k += P;
  }
  const Real* vr = rtw->w_re_dup.data();
  const Real* vi = rtw->w_neg_im_dup.data();
  for (; k < pairs.end; ++k) {
    for (const int i : {k, m - k}) {
      const int c = m - i;
      const Real e_re = Real(0.5) * (x[2 * i] + x[2 * c]);
      const Real e_im = Real(0.5) * (x[2 * i + 1] - x[2 * c + 1]);
      const Real d_re = Real(0.5) * (x[2 * i] - x[2 * c]);
      const Real d_im = Real(0.5) * (x[2 * i + 1] + x[2 * c + 1]);
      const Real o_re = std::fma(d_re, vr[2 * i], -(d_im * vi[2 * i]));
      const Real o_im = std::fma(d_re, vi[2 * i], d_im * vr[2 * i]);
      z[2 * i] = e_re - o_im;
      z[2 * i + 1] = e_im + o_re;
    }
  }
}

template <class Real, bool kLong>
void split_complex(const std::complex<Real>* z, const SplitOutput<Real>* out, int m,
                   const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                   const BinPairs* pairs) {
  Real* row = reinterpret_cast<Real*>(out->row);
  if (out->streaming) {
    split<Real, kLong>(z, ComplexBins<Real, true>{row}, m, tw, rtw, pairs_or_all(pairs, m));
  } else {
    split<Real, kLong>(z, ComplexBins<Real, false>{row}, m, tw, rtw, pairs_or_all(pairs, m));
  }
}
template <class Real, bool kLong, bool kRoot>
void split_real(const std::complex<Real>* z, Real* const* out_row, int m,
                const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                const BinPairs* pairs) {
  split<Real, kLong>(z, RealBins<Real, kRoot>{*out_row}, m, tw, rtw, pairs_or_all(pairs, m));
}

}  // namespace

// *_small streams the duplicated twiddles (m < 512), the others the interleaved ones.
template <class Real>
void rfft_post_complex(const std::complex<Real>* z, const SplitOutput<Real>* out, int m,
                       const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                       const BinPairs* pairs) {
  split_complex<Real, true>(z, out, m, tw, rtw, pairs);
}
template <class Real>
void rfft_post_complex_small(const std::complex<Real>* z, const SplitOutput<Real>* out, int m,
                             const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                             const BinPairs* pairs) {
  split_complex<Real, false>(z, out, m, tw, rtw, pairs);
}
template <class Real>
void rfft_post_power(const std::complex<Real>* z, Real* const* out_row, int m,
                     const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                     const BinPairs* pairs) {
  split_real<Real, true, false>(z, out_row, m, tw, rtw, pairs);
}
template <class Real>
void rfft_post_power_small(const std::complex<Real>* z, Real* const* out_row, int m,
                           const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                           const BinPairs* pairs) {
  split_real<Real, false, false>(z, out_row, m, tw, rtw, pairs);
}
template <class Real>
void rfft_post_magnitude(const std::complex<Real>* z, Real* const* out_row, int m,
                         const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                         const BinPairs* pairs) {
  split_real<Real, true, true>(z, out_row, m, tw, rtw, pairs);
}
template <class Real>
void rfft_post_magnitude_small(const std::complex<Real>* z, Real* const* out_row, int m,
                               const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                               const BinPairs* pairs) {
  split_real<Real, false, true>(z, out_row, m, tw, rtw, pairs);
}
template <class Real>
void irfft_pre(const std::complex<Real>* x, std::complex<Real>* z, int m,
               const RfftTwiddles<Real>* rtw, const BinPairs* pairs) {
  merge<Real, true>(x, z, m, rtw, pairs_or_all(pairs, m));
}
template <class Real>
void irfft_pre_small(const std::complex<Real>* x, std::complex<Real>* z, int m,
                     const RfftTwiddles<Real>* rtw, const BinPairs* pairs) {
  merge<Real, false>(x, z, m, rtw, pairs_or_all(pairs, m));
}

// The instances of both precisions, named through the steps' function types.
template <class Real>
using ComplexSplitStep = void(const std::complex<Real>*, const SplitOutput<Real>*, int,
                              const std::complex<double>*, const RfftTwiddles<Real>*,
                              const BinPairs*);
template <class Real>
using RealSplitStep = void(const std::complex<Real>*, Real* const*, int,
                           const std::complex<double>*, const RfftTwiddles<Real>*, const BinPairs*);
template <class Real>
using MergeStep = void(const std::complex<Real>*, std::complex<Real>*, int,
                       const RfftTwiddles<Real>*, const BinPairs*);
template ComplexSplitStep<double> rfft_post_complex<double>;
template ComplexSplitStep<float> rfft_post_complex<float>;
template ComplexSplitStep<double> rfft_post_complex_small<double>;
template ComplexSplitStep<float> rfft_post_complex_small<float>;
template RealSplitStep<double> rfft_post_power<double>;
template RealSplitStep<float> rfft_post_power<float>;
template RealSplitStep<double> rfft_post_power_small<double>;
template RealSplitStep<float> rfft_post_power_small<float>;
template RealSplitStep<double> rfft_post_magnitude<double>;
template RealSplitStep<float> rfft_post_magnitude<float>;
template RealSplitStep<double> rfft_post_magnitude_small<double>;
template RealSplitStep<float> rfft_post_magnitude_small<float>;
template MergeStep<double> irfft_pre<double>;
template MergeStep<float> irfft_pre<float>;
template MergeStep<double> irfft_pre_small<double>;
template MergeStep<float> irfft_pre_small<float>;

#endif

}  // namespace wispen
