#pragma once
// One position of a lane block as a pair of 256-bit vectors: 8 doubles or 16 floats, one per
// row of the block. The generic mixed-radix kernels, Rader's stage and the lane gather/scatter
// are written once against these overloads and instantiated for both precisions, so this is the
// only header of that code that touches AVX2 intrinsics.

#include <immintrin.h>

namespace wispen::lane {

struct V64 {
  __m256d lo, hi;
};
struct V32 {
  __m256 lo, hi;
};

template <class Real>
struct Traits;
template <>
struct Traits<double> {
  using V = V64;
  static constexpr int kLanes = 8;
};
template <>
struct Traits<float> {
  using V = V32;
  static constexpr int kLanes = 16;
};

template <class Real>
using Vec = typename Traits<Real>::V;
template <class Real>
inline constexpr int kLanes = Traits<Real>::kLanes;

// Loads and stores need only element alignment.
inline V64 load(const double* p) {
  return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)};
}
inline V32 load(const float* p) {
  return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)};
}
inline void store(double* p, V64 v) {
  _mm256_storeu_pd(p, v.lo);
  _mm256_storeu_pd(p + 4, v.hi);
}
inline void store(float* p, V32 v) {
  _mm256_storeu_ps(p, v.lo);
  _mm256_storeu_ps(p + 8, v.hi);
}

inline V64 broadcast(double x) {
  return {_mm256_set1_pd(x), _mm256_set1_pd(x)};
}
inline V32 broadcast(float x) {
  return {_mm256_set1_ps(x), _mm256_set1_ps(x)};
}
inline V64 zero(V64) {
  return {_mm256_setzero_pd(), _mm256_setzero_pd()};
}
inline V32 zero(V32) {
  return {_mm256_setzero_ps(), _mm256_setzero_ps()};
}

inline V64 operator+(V64 a, V64 b) {
  return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)};
}
inline V64 operator-(V64 a, V64 b) {
  return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)};
}
inline V64 operator*(V64 a, V64 b) {
  return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)};
}
inline V32 operator+(V32 a, V32 b) {
  return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)};
}
inline V32 operator-(V32 a, V32 b) {
  return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)};
}
inline V32 operator*(V32 a, V32 b) {
  return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)};
}

// a·b + c
inline V64 fmadd(V64 a, V64 b, V64 c) {
  return {_mm256_fmadd_pd(a.lo, b.lo, c.lo), _mm256_fmadd_pd(a.hi, b.hi, c.hi)};
}
inline V32 fmadd(V32 a, V32 b, V32 c) {
  return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
}
// a·b − c
inline V64 fmsub(V64 a, V64 b, V64 c) {
  return {_mm256_fmsub_pd(a.lo, b.lo, c.lo), _mm256_fmsub_pd(a.hi, b.hi, c.hi)};
}
inline V32 fmsub(V32 a, V32 b, V32 c) {
  return {_mm256_fmsub_ps(a.lo, b.lo, c.lo), _mm256_fmsub_ps(a.hi, b.hi, c.hi)};
}
// c − a·b
inline V64 fnmadd(V64 a, V64 b, V64 c) {
  return {_mm256_fnmadd_pd(a.lo, b.lo, c.lo), _mm256_fnmadd_pd(a.hi, b.hi, c.hi)};
}
inline V32 fnmadd(V32 a, V32 b, V32 c) {
  return {_mm256_fnmadd_ps(a.lo, b.lo, c.lo), _mm256_fnmadd_ps(a.hi, b.hi, c.hi)};
}

// A complex value per lane, real and imaginary parts in separate vectors.
template <class V>
struct Cplx {
  V re, im;
};

template <class V>
inline Cplx<V> operator+(Cplx<V> a, Cplx<V> b) {
  return {a.re + b.re, a.im + b.im};
}
template <class V>
inline Cplx<V> operator-(Cplx<V> a, Cplx<V> b) {
  return {a.re - b.re, a.im - b.im};
}

// a·(wr + i·wi), each part one multiply and one fused multiply-add.
template <class V>
inline Cplx<V> cmul(Cplx<V> a, V wr, V wi) {
  return {fmsub(a.re, wr, a.im * wi), fmadd(a.im, wr, a.re * wi)};
}

// a + σ·i·b and a − σ·i·b for a broadcast sign σ = ±1.
template <class V>
inline Cplx<V> add_rot(Cplx<V> a, Cplx<V> b, V sigma) {
  return {fnmadd(sigma, b.im, a.re), fmadd(sigma, b.re, a.im)};
}
template <class V>
inline Cplx<V> sub_rot(Cplx<V> a, Cplx<V> b, V sigma) {
  return {fmadd(sigma, b.im, a.re), fnmadd(sigma, b.re, a.im)};
}

template <class Real>
inline Cplx<Vec<Real>> load_pos(const Real* re, const Real* im, long pos) {
  return {load(re + pos * kLanes<Real>), load(im + pos * kLanes<Real>)};
}
template <class Real>
inline void store_pos(Real* re, Real* im, long pos, Cplx<Vec<Real>> v) {
  store(re + pos * kLanes<Real>, v.re);
  store(im + pos * kLanes<Real>, v.im);
}

}  // namespace wispen::lane
