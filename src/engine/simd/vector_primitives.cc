// AVX2/FMA bodies of the vector primitives.
//
// Rounding orders that are part of the contract:
// - dot_f32: two 8-lane accumulators over steps of 16, reduced as (second + first), then the
//   upper four lanes onto the lower four, then lanes (0+2) and (1+3), then those two; the tail
//   adds unfused products in index order. dot_f64 is the same with 4 lanes over steps of 8.
// - complex_band_dot_f32: 8-lane real and imaginary accumulators, reduced like dot_f32; the
//   tail forms each term as one fma over a separately rounded product.
// - log10_inplace_f32: the Cephes single-precision logarithm polynomial per lane, scaled to
//   base 10 by a split constant (0.43359375 + 7.00731878e-4), in the order written below.
#include "engine/simd/vector_primitives.h"

#include <immintrin.h>

#include <cmath>

namespace wispen {
namespace {

// Lanes 0..7 summed as ((v4+v0) + (v6+v2)) + ((v5+v1) + (v7+v3)).
inline float reduce_lanes_f32(__m256 v) {
  const __m128 w = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
  const __m128 pairs = _mm_add_ps(w, _mm_movehl_ps(w, w));  // w0+w2, w1+w3
  const __m128 total = _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1));
  return _mm_cvtss_f32(total);
}

// Lanes 0..3 summed as (v0+v2) + (v1+v3).
inline double reduce_lanes_f64(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v);
  const __m128d hi = _mm256_extractf128_pd(v, 1);
  const __m128d pairs = _mm_add_pd(lo, hi);  // v0+v2, v1+v3
  return _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
}

// Eight single-precision base-10 logarithms of positive finite inputs whose exponent field,
// less `bias`, is the binary exponent plus one (bias 126 for normal numbers).
inline __m256 log10_polynomial(__m256 x, __m256i bias) {
  const __m256i bits = _mm256_castps_si256(x);
  __m256 m = _mm256_castsi256_ps(_mm256_or_si256(
      _mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F000000)));
  __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), bias));
  const __m256 small = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106769f), _CMP_LT_OQ);
  m = _mm256_add_ps(m, _mm256_and_ps(m, small));
  e = _mm256_sub_ps(e, _mm256_and_ps(_mm256_set1_ps(1.0f), small));
  const __m256 t = _mm256_sub_ps(m, _mm256_set1_ps(1.0f));

  __m256 p = _mm256_fmadd_ps(t, _mm256_set1_ps(0.0703768358f), _mm256_set1_ps(-0.115146101f));
  constexpr float kCoefficients[] = {0.116769984f, -0.12420141f, 0.142493233f, -0.166680574f,
                                     0.200007141f, -0.24999994f, 0.333333313f};
  for (float c : kCoefficients) p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(c));

  const __m256 z = _mm256_mul_ps(t, t);
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, t), z);
  y = _mm256_fmadd_ps(z, _mm256_set1_ps(-0.5f), y);

  __m256 r = _mm256_mul_ps(_mm256_add_ps(t, y), _mm256_set1_ps(0.000700731878f));
  r = _mm256_fmadd_ps(y, _mm256_set1_ps(0.43359375f), r);
  r = _mm256_fmadd_ps(t, _mm256_set1_ps(0.43359375f), r);
  r = _mm256_fmadd_ps(e, _mm256_set1_ps(0.000248745666f), r);
  r = _mm256_fmadd_ps(e, _mm256_set1_ps(0.30078125f), r);
  return r;
}

// The polynomial for every input class, with the library's results outside the positive
// normals: subnormals are scaled by 2^23 into the normal range first (the exponent bias grows
// by 23), ±0 gives -inf, negatives give NaN, NaN stays NaN and +inf gives +inf.
inline __m256 log10_lanes(__m256 x) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 subnormal = _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_GT_OQ),
                                         _mm256_cmp_ps(x, _mm256_set1_ps(0x1p-126f), _CMP_LT_OQ));
  const __m256 scaled = _mm256_blendv_ps(x, _mm256_mul_ps(x, _mm256_set1_ps(0x1p23f)), subnormal);
  const __m256i bias =
      _mm256_add_epi32(_mm256_set1_epi32(126),
                       _mm256_and_si256(_mm256_castps_si256(subnormal), _mm256_set1_epi32(23)));
  __m256 r = log10_polynomial(scaled, bias);
  r = _mm256_blendv_ps(r, _mm256_set1_ps(-INFINITY), _mm256_cmp_ps(x, zero, _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, _mm256_set1_ps(NAN), _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
  const __m256 nan_or_inf = _mm256_or_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q),
                                         _mm256_cmp_ps(x, _mm256_set1_ps(INFINITY), _CMP_EQ_OQ));
  return _mm256_blendv_ps(r, x, nan_or_inf);
}

}  // namespace

void log10_inplace_f32(float* x, std::int32_t n) {
  std::int32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, log10_lanes(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) x[i] = std::log10(x[i]);
}

void log10_inplace_f64(double* x, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) x[i] = std::log10(x[i]);
}

float dot_f32(const float* a, const float* b, std::int64_t n) {
  __m256 first = _mm256_setzero_ps();
  __m256 second = _mm256_setzero_ps();
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    first = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), first);
    second = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), second);
  }
  float s = reduce_lanes_f32(_mm256_add_ps(second, first));
  for (; i < n; ++i) {
    const float product = a[i] * b[i];
    s = s + product;
  }
  return s;
}

double dot_f64(const double* a, const double* b, std::int64_t n) {
  __m256d first = _mm256_setzero_pd();
  __m256d second = _mm256_setzero_pd();
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    first = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), first);
    second = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4), second);
  }
  double s = reduce_lanes_f64(_mm256_add_pd(second, first));
  for (; i < n; ++i) {
    const double product = a[i] * b[i];
    s = s + product;
  }
  return s;
}

void complex_band_dot_f32(const float* w_re, const float* w_im, const float* spec, std::int32_t lo,
                          std::int32_t hi, float* out_re, float* out_im) {
  __m256 re = _mm256_setzero_ps();
  __m256 im = _mm256_setzero_ps();
  std::int32_t k = lo;
  // Bins k..k+7 are 16 interleaved floats; the permutes split them into real and imaginary
  // lanes in bin order.
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  for (; lo <= hi && k + 8 <= hi + 1; k += 8) {
    const __m256 p0 = _mm256_loadu_ps(spec + 2 * static_cast<std::int64_t>(k));
    const __m256 p1 = _mm256_loadu_ps(spec + 2 * static_cast<std::int64_t>(k) + 8);
    const __m256 r = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(p0, p1, 0x88), order);
    const __m256 q = _mm256_permutevar8x32_ps(_mm256_shuffle_ps(p0, p1, 0xDD), order);
    const __m256 wr = _mm256_loadu_ps(w_re + k);
    const __m256 wi = _mm256_loadu_ps(w_im + k);
    re = _mm256_fmadd_ps(wr, r, re);
    re = _mm256_fnmadd_ps(wi, q, re);
    im = _mm256_fmadd_ps(wr, q, im);
    im = _mm256_fmadd_ps(wi, r, im);
  }
  float sum_re = reduce_lanes_f32(re);
  float sum_im = reduce_lanes_f32(im);
  for (; k <= hi; ++k) {
    const float r = spec[2 * static_cast<std::int64_t>(k)];
    const float q = spec[2 * static_cast<std::int64_t>(k) + 1];
    const float term_re = std::fma(w_re[k], r, -(w_im[k] * q));
    const float term_im = std::fma(w_re[k], q, w_im[k] * r);
    sum_re = sum_re + term_re;
    sum_im = sum_im + term_im;
  }
  *out_re = sum_re;
  *out_im = sum_im;
}

void complex_band_dot_f64(const double* w_re, const double* w_im, const double* spec,
                          std::int32_t lo, std::int32_t hi, double* out_re, double* out_im) {
  double sum_re = 0.0;
  double sum_im = 0.0;
  for (std::int32_t k = lo; k <= hi; ++k) {
    const double r = spec[2 * static_cast<std::int64_t>(k)];
    const double q = spec[2 * static_cast<std::int64_t>(k) + 1];
    const double term_re = std::fma(w_re[k], r, -(w_im[k] * q));
    const double term_im = std::fma(w_re[k], q, w_im[k] * r);
    sum_re = sum_re + term_re;
    sum_im = sum_im + term_im;
  }
  *out_re = sum_re;
  *out_im = sum_im;
}

void axpy_f32(float* y, const float* x, float a, std::int64_t n) {
  const __m256 va = _mm256_set1_ps(a);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

void axpy_f64(double* y, const double* x, double a, std::int64_t n) {
  const __m256d va = _mm256_set1_pd(a);
  std::int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(y + i, _mm256_fmadd_pd(va, _mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
  }
  for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

void mul_accumulate_f32(float* acc, const float* a, const float* b, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i),
                                              _mm256_loadu_ps(acc + i)));
  }
  for (; i < n; ++i) acc[i] = std::fma(a[i], b[i], acc[i]);
}

void mul_accumulate_f64(double* acc, const double* a, const double* b, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(acc + i, _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i),
                                              _mm256_loadu_pd(acc + i)));
  }
  for (; i < n; ++i) acc[i] = std::fma(a[i], b[i], acc[i]);
}

}  // namespace wispen
