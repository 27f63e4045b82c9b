// One 256-bit vector of reals (4 doubles or 8 floats) and the few operations that the direct
// DFT's unrolled dot products need: broadcast, aligned load, fused multiply-add, multiply, and a
// store of the first `count` values.
#pragma once

#include <immintrin.h>

namespace wispen::simd {

template <class Real>
struct Wide;
template <>
struct Wide<double> {
  using V = __m256d;
  static constexpr int kWidth = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V broadcast(const double* p) { return _mm256_broadcast_sd(p); }
  static V load(const double* p) { return _mm256_load_pd(p); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  // Stores the first `count` (1..4) values of v.
  static void store(double* p, V v, int count) {
    if (count == kWidth) return _mm256_storeu_pd(p, v);
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    _mm256_maskstore_pd(p, _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), lane), v);
  }
};
template <>
struct Wide<float> {
  using V = __m256;
  static constexpr int kWidth = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V load(const float* p) { return _mm256_load_ps(p); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static void store(float* p, V v, int count) {
    if (count == kWidth) return _mm256_storeu_ps(p, v);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    _mm256_maskstore_ps(p, _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane), v);
  }
};

}  // namespace wispen::simd
