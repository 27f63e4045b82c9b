// The AVX-512 intrinsics of the engine's 512-bit kernel files, carried out on AVX2/FMA, so that
// those kernels run and are tested on a processor without AVX-512. Included ahead of every
// other header (-include) into the emulated build of the 512-bit files only, which is compiled
// without the AVX-512 flags; it is linked into a test binary and into no module.
//
// Each intrinsic becomes a function below of the same name in the `emulated_avx512` namespace,
// reached through a macro of the intrinsic's own name. The 512-bit vectors stay the compiler's
// own vector types (__m512d, __m512, __m512i), so element shuffles written with
// __builtin_shufflevector work unchanged; the compiler carries them out on 256-bit registers.
// Every operation is lane by lane the same IEEE operation as the 512-bit instruction, and
// products fuse into sums where, and only where, the real intrinsics let the compiler fuse
// them. So an emulated kernel gives the bits of the real one, and the width tests, which hold
// the real 512-bit kernels to the bits of the 256-bit ones, hold the emulated ones to them too.
// Only the intrinsics that the kernel files use are here; any other stays the compiler's own
// and fails to build without the AVX-512 flags, which names it.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#if defined(__AVX512F__)
#error "the AVX-512 emulation is for builds without the AVX-512 flags"
#endif
#if !defined(__AVX2__) || !defined(__FMA__)
#error "the AVX-512 emulation runs on AVX2 and FMA"
#endif

namespace emulated_avx512 {

using V8d = __m512d;
using V16f = __m512;
using V8i = __m512i;
using I64x8 = std::int64_t __attribute__((vector_size(64)));
using I32x16 = std::int32_t __attribute__((vector_size(64)));

#define WISPEN_EMULATED inline __attribute__((always_inline))

// Halves of a 512-bit vector and back.
WISPEN_EMULATED __m256d low(V8d v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3);
}
WISPEN_EMULATED __m256d high(V8d v) {
  return __builtin_shufflevector(v, v, 4, 5, 6, 7);
}
WISPEN_EMULATED V8d join(__m256d lo, __m256d hi) {
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}
WISPEN_EMULATED __m256 low(V16f v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}
WISPEN_EMULATED __m256 high(V16f v) {
  return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
}
WISPEN_EMULATED V16f join(__m256 lo, __m256 hi) {
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Addition, subtraction and multiplication are the compiler's own vector operations, as in
// its AVX-512 header: the compiler may fuse a product and a sum into one multiply-add in both
// builds alike (the engine's files contract), so the emulated kernels fuse where the real ones
// do.
WISPEN_EMULATED V8d _mm512_add_pd(V8d a, V8d b) {
  return a + b;
}
WISPEN_EMULATED V16f _mm512_add_ps(V16f a, V16f b) {
  return a + b;
}
WISPEN_EMULATED V8d _mm512_sub_pd(V8d a, V8d b) {
  return a - b;
}
WISPEN_EMULATED V16f _mm512_sub_ps(V16f a, V16f b) {
  return a - b;
}
WISPEN_EMULATED V8d _mm512_mul_pd(V8d a, V8d b) {
  return a * b;
}
WISPEN_EMULATED V16f _mm512_mul_ps(V16f a, V16f b) {
  return a * b;
}
WISPEN_EMULATED V8d _mm512_xor_pd(V8d a, V8d b) {
  return reinterpret_cast<V8d>(reinterpret_cast<I64x8>(a) ^ reinterpret_cast<I64x8>(b));
}
WISPEN_EMULATED V16f _mm512_xor_ps(V16f a, V16f b) {
  return reinterpret_cast<V16f>(reinterpret_cast<I32x16>(a) ^ reinterpret_cast<I32x16>(b));
}

// The fused forms are one instruction each, which the 256-bit instruction does on each half.
#define WISPEN_EMULATE_BY_HALVES3(name, V, op256)                                 \
  WISPEN_EMULATED V name(V a, V b, V c) {                                         \
    return join(op256(low(a), low(b), low(c)), op256(high(a), high(b), high(c))); \
  }
WISPEN_EMULATE_BY_HALVES3(_mm512_fmadd_pd, V8d, _mm256_fmadd_pd)
WISPEN_EMULATE_BY_HALVES3(_mm512_fmadd_ps, V16f, _mm256_fmadd_ps)
WISPEN_EMULATE_BY_HALVES3(_mm512_fmaddsub_pd, V8d, _mm256_fmaddsub_pd)
WISPEN_EMULATE_BY_HALVES3(_mm512_fmaddsub_ps, V16f, _mm256_fmaddsub_ps)
WISPEN_EMULATE_BY_HALVES3(_mm512_fmsubadd_pd, V8d, _mm256_fmsubadd_pd)
WISPEN_EMULATE_BY_HALVES3(_mm512_fmsubadd_ps, V16f, _mm256_fmsubadd_ps)
#undef WISPEN_EMULATE_BY_HALVES3

// Hides a value's origin from the optimiser, so that a product feeding the masked addition
// below is not fused into it: the real masked addition is one instruction that never fuses.
template <class V>
WISPEN_EMULATED V opaque(V v) {
  auto lo = low(v), hi = high(v);
  asm("" : "+x"(lo), "+x"(hi));
  return join(lo, hi);
}

// Lanes i with bit i of k set take a + b, the others src.
WISPEN_EMULATED V8d _mm512_mask_add_pd(V8d src, __mmask8 k, V8d a, V8d b) {
  const I64x8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const I64x8 taken = ((static_cast<std::int64_t>(k) >> lane) & 1) != 0;
  return taken ? opaque(a) + opaque(b) : src;
}
WISPEN_EMULATED V16f _mm512_mask_add_ps(V16f src, __mmask16 k, V16f a, V16f b) {
  const I32x16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const I32x16 taken = ((static_cast<std::int32_t>(k) >> lane) & 1) != 0;
  return taken ? opaque(a) + opaque(b) : src;
}

WISPEN_EMULATED V8d _mm512_loadu_pd(const void* p) {
  V8d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
WISPEN_EMULATED V16f _mm512_loadu_ps(const void* p) {
  V16f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
WISPEN_EMULATED void _mm512_storeu_pd(void* p, V8d v) {
  std::memcpy(p, &v, sizeof v);
}
WISPEN_EMULATED void _mm512_storeu_ps(void* p, V16f v) {
  std::memcpy(p, &v, sizeof v);
}

WISPEN_EMULATED V8d _mm512_set1_pd(double x) {
  return V8d{x, x, x, x, x, x, x, x};
}
WISPEN_EMULATED V16f _mm512_set1_ps(float x) {
  return V16f{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x};
}
WISPEN_EMULATED V8i _mm512_set1_epi64(long long x) {
  const std::int64_t y = x;
  return reinterpret_cast<V8i>(I64x8{y, y, y, y, y, y, y, y});
}
// As the intrinsic: the last argument is element 0 of each group of four.
WISPEN_EMULATED V8i _mm512_set4_epi64(long long d, long long c, long long b, long long a) {
  return reinterpret_cast<V8i>(I64x8{a, b, c, d, a, b, c, d});
}

// Reinterpretations of the same 512 bits.
WISPEN_EMULATED V8d _mm512_castps_pd(V16f v) {
  return reinterpret_cast<V8d>(v);
}
WISPEN_EMULATED V16f _mm512_castpd_ps(V8d v) {
  return reinterpret_cast<V16f>(v);
}
WISPEN_EMULATED V8d _mm512_castsi512_pd(V8i v) {
  return reinterpret_cast<V8d>(v);
}
WISPEN_EMULATED V16f _mm512_castsi512_ps(V8i v) {
  return reinterpret_cast<V16f>(v);
}

#undef WISPEN_EMULATED

}  // namespace emulated_avx512

// The kernel files call the intrinsics by their own names.
#define _mm512_add_pd emulated_avx512::_mm512_add_pd
#define _mm512_add_ps emulated_avx512::_mm512_add_ps
#define _mm512_sub_pd emulated_avx512::_mm512_sub_pd
#define _mm512_sub_ps emulated_avx512::_mm512_sub_ps
#define _mm512_mul_pd emulated_avx512::_mm512_mul_pd
#define _mm512_mul_ps emulated_avx512::_mm512_mul_ps
#define _mm512_xor_pd emulated_avx512::_mm512_xor_pd
#define _mm512_xor_ps emulated_avx512::_mm512_xor_ps
#define _mm512_fmadd_pd emulated_avx512::_mm512_fmadd_pd
#define _mm512_fmadd_ps emulated_avx512::_mm512_fmadd_ps
#define _mm512_fmaddsub_pd emulated_avx512::_mm512_fmaddsub_pd
#define _mm512_fmaddsub_ps emulated_avx512::_mm512_fmaddsub_ps
#define _mm512_fmsubadd_pd emulated_avx512::_mm512_fmsubadd_pd
#define _mm512_fmsubadd_ps emulated_avx512::_mm512_fmsubadd_ps
#define _mm512_mask_add_pd emulated_avx512::_mm512_mask_add_pd
#define _mm512_mask_add_ps emulated_avx512::_mm512_mask_add_ps
#define _mm512_loadu_pd emulated_avx512::_mm512_loadu_pd
#define _mm512_loadu_ps emulated_avx512::_mm512_loadu_ps
#define _mm512_storeu_pd emulated_avx512::_mm512_storeu_pd
#define _mm512_storeu_ps emulated_avx512::_mm512_storeu_ps
#define _mm512_set1_pd emulated_avx512::_mm512_set1_pd
#define _mm512_set1_ps emulated_avx512::_mm512_set1_ps
#define _mm512_set1_epi64 emulated_avx512::_mm512_set1_epi64
#define _mm512_set4_epi64 emulated_avx512::_mm512_set4_epi64
#define _mm512_castps_pd emulated_avx512::_mm512_castps_pd
#define _mm512_castpd_ps emulated_avx512::_mm512_castpd_ps
#define _mm512_castsi512_pd emulated_avx512::_mm512_castsi512_pd
#define _mm512_castsi512_ps emulated_avx512::_mm512_castsi512_ps
