// Natural logarithm of eight floats at once by the single-precision Cephes method: mantissa
// reduced to [sqrt(1/2), sqrt(2)) with the exponent adjusted, the degree-8 polynomial, ln 2
// applied as 0.693359375 - 2.12194440e-4. Valid for positive normal finite inputs only; the
// caller handles the others (it reports whether all eight were covered).
#pragma once

#include <immintrin.h>

namespace wispen::simd {

// ln of each lane of v (positive normal finite lanes); `ok` gets the lanes that are so.
inline __m256 cephes_log8_lanes(__m256 v, __m256& ok) {
  ok = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_set1_ps(1.17549435e-38f), _CMP_GE_OQ),
                     _mm256_cmp_ps(v, _mm256_set1_ps(3.40282347e+38f), _CMP_LE_OQ));
  const __m256i bits = _mm256_castps_si256(v);
  __m256i e =
      _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xff)),
                       _mm256_set1_epi32(126));
  __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(static_cast<int>(0x807fffffu))),
                      _mm256_set1_epi32(0x3f000000)));
  const __m256 low = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
  e = _mm256_add_epi32(e, _mm256_castps_si256(low));  // low lanes are all ones: e - 1
  m = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(low, m)), _mm256_set1_ps(1.0f));
  const __m256 z = _mm256_mul_ps(m, m);
  __m256 y =
      _mm256_fmadd_ps(m, _mm256_set1_ps(7.0376836292e-2f), _mm256_set1_ps(-1.1514610310e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(1.1676998740e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.2420140846e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(1.4249322787e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.6668057665e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(2.0000714765e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-2.4999993993e-1f));
  y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(3.3333331174e-1f));
  const __m256 fe = _mm256_cvtepi32_ps(e);
  y = _mm256_mul_ps(_mm256_mul_ps(y, m), z);
  y = _mm256_fmadd_ps(fe, _mm256_set1_ps(-2.12194440e-4f), y);
  y = _mm256_fmadd_ps(_mm256_set1_ps(-0.5f), z, y);
  return _mm256_fmadd_ps(fe, _mm256_set1_ps(0.693359375f), _mm256_add_ps(m, y));
}

// out[i] := ln(in[i]) for positive normal finite in[i]; returns true when all eight are so.
inline bool cephes_log8(const float* in, float* out) {
  __m256 ok;
  _mm256_storeu_ps(out, cephes_log8_lanes(_mm256_loadu_ps(in), ok));
  return _mm256_movemask_ps(ok) == 0xff;
}

// The eight lane sums of P = max(x^2, amin) and of ln P over `blocks` blocks of eight values
// (lane q takes x[8 b + q]), into a[8] and l[8]. Returns false, leaving a and l undefined, when
// some P is not positive normal finite: the caller then sums with the library logarithm there.
inline bool floored_power_log_sums8(const float* x, long blocks, float amin, float* a, float* l) {
  const __m256 floor = _mm256_set1_ps(amin);
  __m256 sa = _mm256_setzero_ps(), sl = _mm256_setzero_ps();
  __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  for (long b = 0; b < blocks; ++b) {
    const __m256 v = _mm256_loadu_ps(x + 8 * b);
    const __m256 sq = _mm256_mul_ps(v, v);
    // sq when sq > amin, else amin (a NaN square takes amin, as the scalar rule does)
    const __m256 p = _mm256_blendv_ps(floor, sq, _mm256_cmp_ps(sq, floor, _CMP_GT_OQ));
    __m256 ok;
    const __m256 lg = cephes_log8_lanes(p, ok);
    all = _mm256_and_ps(all, ok);
    sa = _mm256_add_ps(sa, p);
    sl = _mm256_add_ps(sl, lg);
  }
  _mm256_storeu_ps(a, sa);
  _mm256_storeu_ps(l, sl);
  return _mm256_movemask_ps(all) == 0xff;
}

}  // namespace wispen::simd
