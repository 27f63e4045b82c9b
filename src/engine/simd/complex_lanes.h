// The one place where the engine touches AVX2/FMA and AVX-512 intrinsics. Kernels are written
// once as templates over a "complex lane" type: __m256d (two complex doubles), __m256 (four
// complex floats), in files built for the 512-bit kernels also __m512d and __m512 (four and
// eight), Cx128<Real> (one complex value in an SSE register, for the groups and columns that
// whole vectors leave over) or Cx<Real> (one complex value in scalar registers, for the
// remainders of the kernels that index its parts). Every lane type supports the same small set of
// operations (add, sub, multiply by a real constant, fused multiply-add with a real constant,
// multiply by ±i, complex multiply by a twiddle given as duplicated real and imaginary parts), so
// one butterfly template serves the vector path and the scalar path. Data is interleaved complex,
// real part first; all loads and stores are unaligned.
//
// The vector width is a parameter of this header: a file compiled with WISPEN_KERNEL_BITS=512
// (and the AVX-512 F/DQ/VL flags) gets Vec<Real> = the 512-bit vector and kWidth<Real> twice
// as large; every other file gets the 256-bit vector. Each 512-bit operation does, lane by
// lane, the same IEEE operation as its 256-bit form, so a kernel gives the same bits at both
// widths. Entry points of a kernel file carry the width as a template argument (kKernelBits),
// so the two builds of one file link side by side; the caller picks one at run time through
// simd/kernel_width.h.
#pragma once

#include <immintrin.h>

// Lane types are template arguments throughout; GCC warns that the vector types' alignment
// attributes are not part of the template argument, which is harmless for these value types.
#pragma GCC diagnostic ignored "-Wignored-attributes"

// Kernel building blocks are always inlined: a call boundary would spill every lane to memory.
#define WISPEN_INLINE inline __attribute__((always_inline))
// The same for a lambda (written after its parameter list).
#define WISPEN_INLINE_LAMBDA __attribute__((always_inline))

#include <cmath>
#include <cstdint>
#include <type_traits>

// WISPEN_512_LANES: whether this file is a 512-bit kernel file. Those are built with the AVX-512
// F, DQ and VL flags, except in the test build that runs them on processors without AVX-512
// through an emulation of the intrinsics on AVX2 (WISPEN_EMULATED_AVX512).
//
// The kernel helpers of each width live in their own inline namespace, so that an out-of-line
// copy the compiler keeps of one of them (a template instance, say, in a build without
// optimisation) can never stand in for the other width's copy at link time.
#if defined(WISPEN_KERNEL_BITS) && WISPEN_KERNEL_BITS == 512
#define WISPEN_512_LANES 1
#define WISPEN_KERNEL_ABI width512
#if !defined(WISPEN_EMULATED_AVX512) && \
    (!defined(__AVX512F__) || !defined(__AVX512DQ__) || !defined(__AVX512VL__))
#error "512-bit kernel files need the AVX-512 F, DQ and VL flags"
#endif
#else
#define WISPEN_512_LANES 0
#define WISPEN_KERNEL_ABI width256
#endif

namespace wispen::simd {
inline namespace WISPEN_KERNEL_ABI {

// Tells the compiler that the offset tables at p may have changed, so that a loop over many
// memory streams reads each stream's offset from the table (a cheap cached load) instead of
// keeping one pointer per stream, which spills once the streams outnumber the registers.
WISPEN_INLINE void reload_offsets(const void* p) {
  asm volatile("" : : "r"(p) : "memory");
}

// ---- lane types ---------------------------------------------------------------------------

// One complex value held in two scalars.
template <class Real>
struct Cx {
  Real re, im;
};

#if WISPEN_512_LANES
inline constexpr int kKernelBits = 512;
#else
inline constexpr int kKernelBits = 256;
#endif

template <class Real, int kBits>
struct VecOf;
template <>
struct VecOf<double, 256> {
  using type = __m256d;
};
template <>
struct VecOf<float, 256> {
  using type = __m256;
};
#if WISPEN_512_LANES
template <>
struct VecOf<double, 512> {
  using type = __m512d;
};
template <>
struct VecOf<float, 512> {
  using type = __m512;
};
#endif
// The kernel vector of a precision at this file's width.
template <class Real>
using Vec = typename VecOf<Real, kKernelBits>::type;

// Complex values per vector of a width: 256 bits hold 2 doubles or 4 floats.
template <class Real, int kBits = kKernelBits>
inline constexpr int kWidth = kBits / 8 / (2 * sizeof(Real));

// Scalar type of a lane type's real constants (a broadcast vector for the vector types).
template <class L>
struct ConstOf {
  using type = L;
};
template <class Real>
struct ConstOf<Cx<Real>> {
  using type = Real;
};
template <class L>
using Const = typename ConstOf<L>::type;

// Real type of a lane type.
template <class L>
struct RealOf;
template <>
struct RealOf<__m256d> {
  using type = double;
};
template <>
struct RealOf<__m256> {
  using type = float;
};
#if WISPEN_512_LANES
template <>
struct RealOf<__m512d> {
  using type = double;
};
template <>
struct RealOf<__m512> {
  using type = float;
};
#endif
template <class Real>
struct RealOf<Cx<Real>> {
  using type = Real;
};
template <class Real>
struct Cx128;
template <class Real>
struct RealOf<Cx128<Real>> {
  using type = Real;
};
template <class L>
using RealT = typename RealOf<L>::type;

// ---- broadcasting constants ---------------------------------------------------------------

template <class L>
WISPEN_INLINE Const<L> bcast(double x);
template <>
WISPEN_INLINE __m256d bcast<__m256d>(double x) {
  return _mm256_set1_pd(x);
}
template <>
WISPEN_INLINE __m256 bcast<__m256>(double x) {
  return _mm256_set1_ps(static_cast<float>(x));
}
template <>
WISPEN_INLINE double bcast<Cx<double>>(double x) {
  return x;
}
template <>
WISPEN_INLINE float bcast<Cx<float>>(double x) {
  return static_cast<float>(x);
}

// ---- vector loads and stores --------------------------------------------------------------

WISPEN_INLINE __m256d load(const double* p) {
  return _mm256_loadu_pd(p);
}
WISPEN_INLINE __m256 load(const float* p) {
  return _mm256_loadu_ps(p);
}
WISPEN_INLINE void store(double* p, __m256d v) {
  _mm256_storeu_pd(p, v);
}
WISPEN_INLINE void store(float* p, __m256 v) {
  _mm256_storeu_ps(p, v);
}

// The first kCount (1..3) complex floats at p, zeros after them; nothing past them is read.
template <int kCount>
WISPEN_INLINE __m256 load_first(const float* p) {
  const __m256i mask = _mm256_setr_epi32(-1, -1, kCount > 1 ? -1 : 0, kCount > 1 ? -1 : 0,
                                         kCount > 2 ? -1 : 0, kCount > 2 ? -1 : 0, 0, 0);
  return _mm256_maskload_ps(p, mask);
}

// W complex values from W reals of the real parts and W reals of the imaginary parts.
WISPEN_INLINE __m256d load_split(const double* re, const double* im) {
  const __m128d r = _mm_loadu_pd(re), i = _mm_loadu_pd(im);
  return _mm256_set_m128d(_mm_unpackhi_pd(r, i), _mm_unpacklo_pd(r, i));
}
WISPEN_INLINE __m256 load_split(const float* re, const float* im) {
  const __m128 r = _mm_loadu_ps(re), i = _mm_loadu_ps(im);
  return _mm256_set_m128(_mm_unpackhi_ps(r, i), _mm_unpacklo_ps(r, i));
}

// ---- arithmetic on vectors ----------------------------------------------------------------

WISPEN_INLINE __m256d add(__m256d a, __m256d b) {
  return _mm256_add_pd(a, b);
}
WISPEN_INLINE __m256 add(__m256 a, __m256 b) {
  return _mm256_add_ps(a, b);
}
WISPEN_INLINE __m256d sub(__m256d a, __m256d b) {
  return _mm256_sub_pd(a, b);
}
WISPEN_INLINE __m256 sub(__m256 a, __m256 b) {
  return _mm256_sub_ps(a, b);
}
WISPEN_INLINE __m256d mul(__m256d a, __m256d b) {
  return _mm256_mul_pd(a, b);
}
WISPEN_INLINE __m256 mul(__m256 a, __m256 b) {
  return _mm256_mul_ps(a, b);
}
// a·c + acc
WISPEN_INLINE __m256d fmadd(__m256d a, __m256d c, __m256d acc) {
  return _mm256_fmadd_pd(a, c, acc);
}
WISPEN_INLINE __m256 fmadd(__m256 a, __m256 c, __m256 acc) {
  return _mm256_fmadd_ps(a, c, acc);
}
// a·b − c in the real lanes, a·b + c in the imaginary lanes
WISPEN_INLINE __m256d fmaddsub(__m256d a, __m256d b, __m256d c) {
  return _mm256_fmaddsub_pd(a, b, c);
}
WISPEN_INLINE __m256 fmaddsub(__m256 a, __m256 b, __m256 c) {
  return _mm256_fmaddsub_ps(a, b, c);
}
// (re, im) -> (im, re) in every complex value
WISPEN_INLINE __m256d swap_parts(__m256d v) {
  return _mm256_permute_pd(v, 0x5);
}
WISPEN_INLINE __m256 swap_parts(__m256 v) {
  return _mm256_permute_ps(v, 0xB1);
}
WISPEN_INLINE __m256d xor_bits(__m256d a, __m256d b) {
  return _mm256_xor_pd(a, b);
}
WISPEN_INLINE __m256 xor_bits(__m256 a, __m256 b) {
  return _mm256_xor_ps(a, b);
}
// The real (imaginary) part of every complex value copied into both of its lanes.
WISPEN_INLINE __m256d dup_real(__m256d v) {
  return _mm256_movedup_pd(v);
}
WISPEN_INLINE __m256 dup_real(__m256 v) {
  return _mm256_moveldup_ps(v);
}
WISPEN_INLINE __m256d dup_imag(__m256d v) {
  return _mm256_permute_pd(v, 0xF);
}
WISPEN_INLINE __m256 dup_imag(__m256 v) {
  return _mm256_movehdup_ps(v);
}

template <class V>
WISPEN_INLINE V sign_of_real_lanes();
template <>
WISPEN_INLINE __m256d sign_of_real_lanes<__m256d>() {
  return _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0);
}
template <>
WISPEN_INLINE __m256 sign_of_real_lanes<__m256>() {
  return _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f);
}
template <class V>
WISPEN_INLINE V sign_of_imag_lanes();
template <>
WISPEN_INLINE __m256d sign_of_imag_lanes<__m256d>() {
  return _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
}
template <>
WISPEN_INLINE __m256 sign_of_imag_lanes<__m256>() {
  return _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
}

// ---- 512-bit vectors ----------------------------------------------------------------------

#if WISPEN_512_LANES
template <>
WISPEN_INLINE __m512d bcast<__m512d>(double x) {
  return _mm512_set1_pd(x);
}
template <>
WISPEN_INLINE __m512 bcast<__m512>(double x) {
  return _mm512_set1_ps(static_cast<float>(x));
}
WISPEN_INLINE __m512d load512(const double* p) {
  return _mm512_loadu_pd(p);
}
WISPEN_INLINE __m512 load512(const float* p) {
  return _mm512_loadu_ps(p);
}
WISPEN_INLINE void store(double* p, __m512d v) {
  _mm512_storeu_pd(p, v);
}
WISPEN_INLINE void store(float* p, __m512 v) {
  _mm512_storeu_ps(p, v);
}
WISPEN_INLINE __m512d add(__m512d a, __m512d b) {
  return _mm512_add_pd(a, b);
}
WISPEN_INLINE __m512 add(__m512 a, __m512 b) {
  return _mm512_add_ps(a, b);
}
WISPEN_INLINE __m512d sub(__m512d a, __m512d b) {
  return _mm512_sub_pd(a, b);
}
WISPEN_INLINE __m512 sub(__m512 a, __m512 b) {
  return _mm512_sub_ps(a, b);
}
WISPEN_INLINE __m512d mul(__m512d a, __m512d b) {
  return _mm512_mul_pd(a, b);
}
WISPEN_INLINE __m512 mul(__m512 a, __m512 b) {
  return _mm512_mul_ps(a, b);
}
WISPEN_INLINE __m512d fmadd(__m512d a, __m512d c, __m512d acc) {
  return _mm512_fmadd_pd(a, c, acc);
}
WISPEN_INLINE __m512 fmadd(__m512 a, __m512 c, __m512 acc) {
  return _mm512_fmadd_ps(a, c, acc);
}
WISPEN_INLINE __m512d fmaddsub(__m512d a, __m512d b, __m512d c) {
  return _mm512_fmaddsub_pd(a, b, c);
}
WISPEN_INLINE __m512 fmaddsub(__m512 a, __m512 b, __m512 c) {
  return _mm512_fmaddsub_ps(a, b, c);
}
WISPEN_INLINE __m512d fmsubadd(__m512d a, __m512d b, __m512d c) {
  return _mm512_fmsubadd_pd(a, b, c);
}
WISPEN_INLINE __m512 fmsubadd(__m512 a, __m512 b, __m512 c) {
  return _mm512_fmsubadd_ps(a, b, c);
}
// a − b in the real lanes (even), a + b in the imaginary lanes (odd).
WISPEN_INLINE __m512d addsub(__m512d a, __m512d b) {
  return _mm512_mask_add_pd(_mm512_sub_pd(a, b), 0xAA, a, b);
}
WISPEN_INLINE __m512 addsub(__m512 a, __m512 b) {
  return _mm512_mask_add_ps(_mm512_sub_ps(a, b), 0xAAAA, a, b);
}
// (Element shuffles written out instead of the permute intrinsics, which GCC 12 flags as
// reading an uninitialised value inside its own headers; the compiler picks the instruction.)
WISPEN_INLINE __m512d swap_parts(__m512d v) {
  return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
}
WISPEN_INLINE __m512 swap_parts(__m512 v) {
  return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
}
WISPEN_INLINE __m512d xor_bits(__m512d a, __m512d b) {
  return _mm512_xor_pd(a, b);
}
WISPEN_INLINE __m512 xor_bits(__m512 a, __m512 b) {
  return _mm512_xor_ps(a, b);
}
WISPEN_INLINE __m512d dup_real(__m512d v) {
  return __builtin_shufflevector(v, v, 0, 0, 2, 2, 4, 4, 6, 6);
}
WISPEN_INLINE __m512 dup_real(__m512 v) {
  return __builtin_shufflevector(v, v, 0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
}
WISPEN_INLINE __m512d dup_imag(__m512d v) {
  return __builtin_shufflevector(v, v, 1, 1, 3, 3, 5, 5, 7, 7);
}
WISPEN_INLINE __m512 dup_imag(__m512 v) {
  return __builtin_shufflevector(v, v, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
}
template <>
WISPEN_INLINE __m512d sign_of_real_lanes<__m512d>() {
  return _mm512_castsi512_pd(_mm512_set4_epi64(0, INT64_MIN, 0, INT64_MIN));
}
template <>
WISPEN_INLINE __m512 sign_of_real_lanes<__m512>() {
  return _mm512_castsi512_ps(_mm512_set1_epi64(INT64_C(0x80000000)));
}
template <>
WISPEN_INLINE __m512d sign_of_imag_lanes<__m512d>() {
  return _mm512_castsi512_pd(_mm512_set4_epi64(INT64_MIN, 0, INT64_MIN, 0));
}
template <>
WISPEN_INLINE __m512 sign_of_imag_lanes<__m512>() {
  return _mm512_castsi512_ps(_mm512_set1_epi64(INT64_MIN));
}
#endif

// A kernel vector of this file's width from memory (any element alignment).
template <class Real>
WISPEN_INLINE Vec<Real> load_vec(const Real* p) {
  if constexpr (kKernelBits == 512) {
    return load512(p);
  } else {
    return load(p);
  }
}

// i·v and −i·v
template <class V>
WISPEN_INLINE V mul_i(V v) {
  return xor_bits(swap_parts(v), sign_of_real_lanes<V>());
}
template <class V>
WISPEN_INLINE V mul_neg_i(V v) {
  return xor_bits(swap_parts(v), sign_of_imag_lanes<V>());
}

// The direction as a compile-time tag (kernels read it from the rotation mask once per call):
// multiplication by −i forward and +i inverse needs no mask register then.
template <bool kInverse>
struct Turn {};
template <class V, bool kInverse>
WISPEN_INLINE V rotate(V v, Turn<kInverse>) {
  return xor_bits(swap_parts(v), kInverse ? sign_of_real_lanes<V>() : sign_of_imag_lanes<V>());
}

// a − b in the real lanes, a + b in the imaginary lanes
WISPEN_INLINE __m256d addsub(__m256d a, __m256d b) {
  return _mm256_addsub_pd(a, b);
}
WISPEN_INLINE __m256 addsub(__m256 a, __m256 b) {
  return _mm256_addsub_ps(a, b);
}
// a·b + c in the real lanes, a·b − c in the imaginary lanes
WISPEN_INLINE __m256d fmsubadd(__m256d a, __m256d b, __m256d c) {
  return _mm256_fmsubadd_pd(a, b, c);
}
WISPEN_INLINE __m256 fmsubadd(__m256 a, __m256 b, __m256 c) {
  return _mm256_fmsubadd_ps(a, b, c);
}

// Multiplication by −i (forward) or +i (inverse) through the direction's rotation mask.
WISPEN_INLINE __m256d rotate(__m256d v, __m256d mask) {
  return xor_bits(swap_parts(v), mask);
}
WISPEN_INLINE __m256 rotate(__m256 v, __m256 mask) {
  return xor_bits(swap_parts(v), mask);
}

// x·w with w given as its real part and its imaginary part, each duplicated into both lanes.
template <class V>
WISPEN_INLINE V cmul_dup(V x, V wr, V wi) {
  return fmaddsub(x, wr, mul(swap_parts(x), wi));
}
// x·w with w interleaved (cos, sin) as stored in the radix-2/4 twiddle blocks.
template <class V>
WISPEN_INLINE V cmul_interleaved(V x, V w) {
  return cmul_dup(x, dup_real(w), dup_imag(w));
}

// ---- arithmetic on one complex value ------------------------------------------------------

template <class R>
WISPEN_INLINE Cx<R> add(Cx<R> a, Cx<R> b) {
  return {a.re + b.re, a.im + b.im};
}
template <class R>
WISPEN_INLINE Cx<R> sub(Cx<R> a, Cx<R> b) {
  return {a.re - b.re, a.im - b.im};
}
template <class R>
WISPEN_INLINE Cx<R> mul(Cx<R> a, R c) {
  return {a.re * c, a.im * c};
}
template <class R>
WISPEN_INLINE Cx<R> fmadd(Cx<R> a, R c, Cx<R> acc) {
  return {std::fma(a.re, c, acc.re), std::fma(a.im, c, acc.im)};
}
template <class R>
WISPEN_INLINE Cx<R> mul_i(Cx<R> v) {
  return {-v.im, v.re};
}
template <class R>
WISPEN_INLINE Cx<R> mul_neg_i(Cx<R> v) {
  return {v.im, -v.re};
}
// −i·v forward, +i·v inverse
template <class R>
WISPEN_INLINE Cx<R> rotate(Cx<R> v, bool inverse) {
  return inverse ? mul_i(v) : mul_neg_i(v);
}
template <class R, bool kInverse>
WISPEN_INLINE Cx<R> rotate(Cx<R> v, Turn<kInverse>) {
  return kInverse ? mul_i(v) : mul_neg_i(v);
}
template <class R>
WISPEN_INLINE Cx<R> swap_parts(Cx<R> v) {
  return {v.im, v.re};
}
template <class R>
WISPEN_INLINE Cx<R> addsub(Cx<R> a, Cx<R> b) {
  return {a.re - b.re, a.im + b.im};
}
template <class R>
WISPEN_INLINE Cx<R> fmsubadd(Cx<R> a, R one, Cx<R> c) {
  return {a.re * one + c.re, a.im * one - c.im};
}
template <class R>
WISPEN_INLINE Cx<R> cmul_dup(Cx<R> x, R wr, R wi) {
  return {std::fma(x.re, wr, -x.im * wi), std::fma(x.im, wr, x.re * wi)};
}
template <class R>
WISPEN_INLINE Cx<R> load_cx(const R* p) {
  return {p[0], p[1]};
}
template <class R>
WISPEN_INLINE void store_cx(R* p, Cx<R> v) {
  p[0] = v.re;
  p[1] = v.im;
}

// ---- one complex value in a 128-bit register ----------------------------------------------

// The lane of the columns or groups that whole vectors leave over: one complex value, in an
// SSE register (a double fills it, a float pair takes its low half and zeros fill the rest),
// so that each complex operation is one instruction instead of a pair of scalar ones. Lane by
// lane it does the operations of the vector lanes; both kernel widths finish the same columns
// with it.
template <>
struct Cx128<double> {
  __m128d v;
};
template <>
struct Cx128<float> {
  __m128 v;
};

template <>
WISPEN_INLINE Cx128<double> bcast<Cx128<double>>(double x) {
  return {_mm_set1_pd(x)};
}
template <>
WISPEN_INLINE Cx128<float> bcast<Cx128<float>>(double x) {
  return {_mm_set1_ps(static_cast<float>(x))};
}
// Reads and writes exactly one complex value (8 bytes for a float pair).
WISPEN_INLINE Cx128<double> load_cx128(const double* p) {
  return {_mm_loadu_pd(p)};
}
WISPEN_INLINE Cx128<float> load_cx128(const float* p) {
  return {_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))};
}
WISPEN_INLINE void store(double* p, Cx128<double> a) {
  _mm_storeu_pd(p, a.v);
}
WISPEN_INLINE void store(float* p, Cx128<float> a) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(a.v));
}
WISPEN_INLINE Cx128<double> add(Cx128<double> a, Cx128<double> b) {
  return {_mm_add_pd(a.v, b.v)};
}
WISPEN_INLINE Cx128<float> add(Cx128<float> a, Cx128<float> b) {
  return {_mm_add_ps(a.v, b.v)};
}
WISPEN_INLINE Cx128<double> sub(Cx128<double> a, Cx128<double> b) {
  return {_mm_sub_pd(a.v, b.v)};
}
WISPEN_INLINE Cx128<float> sub(Cx128<float> a, Cx128<float> b) {
  return {_mm_sub_ps(a.v, b.v)};
}
WISPEN_INLINE Cx128<double> mul(Cx128<double> a, Cx128<double> b) {
  return {_mm_mul_pd(a.v, b.v)};
}
WISPEN_INLINE Cx128<float> mul(Cx128<float> a, Cx128<float> b) {
  return {_mm_mul_ps(a.v, b.v)};
}
WISPEN_INLINE Cx128<double> fmadd(Cx128<double> a, Cx128<double> c, Cx128<double> acc) {
  return {_mm_fmadd_pd(a.v, c.v, acc.v)};
}
WISPEN_INLINE Cx128<float> fmadd(Cx128<float> a, Cx128<float> c, Cx128<float> acc) {
  return {_mm_fmadd_ps(a.v, c.v, acc.v)};
}
WISPEN_INLINE Cx128<double> fmaddsub(Cx128<double> a, Cx128<double> b, Cx128<double> c) {
  return {_mm_fmaddsub_pd(a.v, b.v, c.v)};
}
WISPEN_INLINE Cx128<float> fmaddsub(Cx128<float> a, Cx128<float> b, Cx128<float> c) {
  return {_mm_fmaddsub_ps(a.v, b.v, c.v)};
}
WISPEN_INLINE Cx128<double> fmsubadd(Cx128<double> a, Cx128<double> b, Cx128<double> c) {
  return {_mm_fmsubadd_pd(a.v, b.v, c.v)};
}
WISPEN_INLINE Cx128<float> fmsubadd(Cx128<float> a, Cx128<float> b, Cx128<float> c) {
  return {_mm_fmsubadd_ps(a.v, b.v, c.v)};
}
WISPEN_INLINE Cx128<double> addsub(Cx128<double> a, Cx128<double> b) {
  return {_mm_addsub_pd(a.v, b.v)};
}
WISPEN_INLINE Cx128<float> addsub(Cx128<float> a, Cx128<float> b) {
  return {_mm_addsub_ps(a.v, b.v)};
}
WISPEN_INLINE Cx128<double> swap_parts(Cx128<double> a) {
  return {_mm_permute_pd(a.v, 0x1)};
}
WISPEN_INLINE Cx128<float> swap_parts(Cx128<float> a) {
  return {_mm_permute_ps(a.v, 0xB1)};
}
WISPEN_INLINE Cx128<double> xor_bits(Cx128<double> a, Cx128<double> b) {
  return {_mm_xor_pd(a.v, b.v)};
}
WISPEN_INLINE Cx128<float> xor_bits(Cx128<float> a, Cx128<float> b) {
  return {_mm_xor_ps(a.v, b.v)};
}
template <>
WISPEN_INLINE Cx128<double> sign_of_real_lanes<Cx128<double>>() {
  return {_mm_setr_pd(-0.0, 0.0)};
}
template <>
WISPEN_INLINE Cx128<float> sign_of_real_lanes<Cx128<float>>() {
  return {_mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f)};
}
template <>
WISPEN_INLINE Cx128<double> sign_of_imag_lanes<Cx128<double>>() {
  return {_mm_setr_pd(0.0, -0.0)};
}
template <>
WISPEN_INLINE Cx128<float> sign_of_imag_lanes<Cx128<float>>() {
  return {_mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f)};
}

// A vector of the same width as V from memory: 256-bit vectors also in a 512-bit file.
template <class V, class Real>
WISPEN_INLINE V load_like(const Real* p) {
  if constexpr (sizeof(V) == 32) {
    return load(p);
  } else {
    return load_vec(p);
  }
}

// ---- loads and stores generic over the lane type ------------------------------------------

// The lane value at p (W complex values for a vector, one for a scalar lane).
template <class L>
WISPEN_INLINE L load_lane(const RealT<L>* p) {
  if constexpr (std::is_same_v<L, Cx<RealT<L>>>) {
    return load_cx(p);
  } else if constexpr (std::is_same_v<L, Cx128<RealT<L>>>) {
    return load_cx128(p);
  } else {
    return load_like<L>(p);
  }
}
template <class L>
WISPEN_INLINE void store_lane(RealT<L>* p, L v) {
  if constexpr (std::is_same_v<L, Cx<RealT<L>>>) {
    store_cx(p, v);
  } else {
    store(p, v);
  }
}
// A duplicated-pair table entry: W pairs for a vector, the first copy for a scalar lane.
template <class L>
WISPEN_INLINE Const<L> load_dup(const RealT<L>* p) {
  if constexpr (std::is_same_v<L, Cx<RealT<L>>>) {
    return p[0];
  } else if constexpr (std::is_same_v<L, Cx128<RealT<L>>>) {
    return load_cx128(p);
  } else {
    return load_like<L>(p);
  }
}
// Elements from split real and imaginary arrays.
template <class L>
WISPEN_INLINE L load_lane_split(const RealT<L>* re, const RealT<L>* im) {
  if constexpr (std::is_same_v<L, Cx<RealT<L>>>) {
    return {re[0], im[0]};
  } else {
    return load_split(re, im);
  }
}

// ---- regrouping the results of W groups ---------------------------------------------------

// y[q] holds output q of the W groups g..g+W-1 (lane i: group g+i). Writes those outputs to
// out[(g+i)·R + q] (complex indices), so each group's R outputs land contiguously.
template <int R>
WISPEN_INLINE void store_group_block(double* out, const __m256d* y, int g) {
  double* a = out + 2 * static_cast<std::int64_t>(g) * R;
  double* b = a + 2 * R;
  int q = 0;
  for (; q + 2 <= R; q += 2) {
    store(a + 2 * q, _mm256_permute2f128_pd(y[q], y[q + 1], 0x20));
    store(b + 2 * q, _mm256_permute2f128_pd(y[q], y[q + 1], 0x31));
  }
  if (q < R) {
    _mm_storeu_pd(a + 2 * q, _mm256_castpd256_pd128(y[q]));
    _mm_storeu_pd(b + 2 * q, _mm256_extractf128_pd(y[q], 1));
  }
}

// Transposes four vectors of four complex floats (row r, lane i) into lane-major order.
WISPEN_INLINE void transpose4_complex(__m256 r0, __m256 r1, __m256 r2, __m256 r3, __m256* c) {
  const __m256d a0 = _mm256_castps_pd(r0), a1 = _mm256_castps_pd(r1);
  const __m256d a2 = _mm256_castps_pd(r2), a3 = _mm256_castps_pd(r3);
  const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
  const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
  c[0] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20));
  c[1] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20));
  c[2] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31));
  c[3] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31));
}

// In float, kGroups < 4 stores only the groups of the first kGroups lanes (a partial vector
// at the end of a row).
template <int R, int kGroups = 4>
WISPEN_INLINE void store_group_block(float* out, const __m256* y, int g) {
  float* base = out + 2 * static_cast<std::int64_t>(g) * R;
  int q = 0;
  __m256 c[4];
  for (; q + 4 <= R; q += 4) {
    transpose4_complex(y[q], y[q + 1], y[q + 2], y[q + 3], c);
    for (int i = 0; i < kGroups; ++i) store(base + 2 * (i * R + q), c[i]);
  }
  constexpr int kLeft = R % 4;
  if constexpr (kLeft != 0) {
    const __m256 zero = _mm256_setzero_ps();
    transpose4_complex(y[q], kLeft > 1 ? y[q + 1] : zero, kLeft > 2 ? y[q + 2] : zero, zero, c);
    const __m256i mask = _mm256_setr_epi32(-1, -1, kLeft > 1 ? -1 : 0, kLeft > 1 ? -1 : 0,
                                           kLeft > 2 ? -1 : 0, kLeft > 2 ? -1 : 0, 0, 0);
    for (int i = 0; i < kGroups; ++i) _mm256_maskstore_ps(base + 2 * (i * R + q), mask, c[i]);
  }
}

#if WISPEN_512_LANES
// Transposes four vectors of four 128-bit values (row r, lane i): c[i] holds lane i of rows
// 0..3.
WISPEN_INLINE void transpose4_lanes128(__m512d r0, __m512d r1, __m512d r2, __m512d r3, __m512d* c0,
                                       __m512d* c1, __m512d* c2, __m512d* c3) {
  const __m512d t0 = __builtin_shufflevector(r0, r1, 0, 1, 2, 3, 8, 9, 10, 11);
  const __m512d t1 = __builtin_shufflevector(r0, r1, 4, 5, 6, 7, 12, 13, 14, 15);
  const __m512d t2 = __builtin_shufflevector(r2, r3, 0, 1, 2, 3, 8, 9, 10, 11);
  const __m512d t3 = __builtin_shufflevector(r2, r3, 4, 5, 6, 7, 12, 13, 14, 15);
  *c0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5, 8, 9, 12, 13);
  *c1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7, 10, 11, 14, 15);
  *c2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5, 8, 9, 12, 13);
  *c3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7, 10, 11, 14, 15);
}
// The even (odd) elements of each 128-bit lane of a and b interleaved: a0 b0 a2 b2 ...
WISPEN_INLINE __m512d unpack_even(__m512d a, __m512d b) {
  return __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
}
WISPEN_INLINE __m512d unpack_odd(__m512d a, __m512d b) {
  return __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
}

// Other R (the odd first passes): each vector's two 256-bit halves, stored as the 256-bit
// forms store them.
template <int R>
WISPEN_INLINE void store_group_halves(double* out, const __m512d* y, int g) {
  __m256d low[R], high[R];
  for (int q = 0; q < R; ++q) {
    low[q] = __builtin_shufflevector(y[q], y[q], 0, 1, 2, 3);
    high[q] = __builtin_shufflevector(y[q], y[q], 4, 5, 6, 7);
  }
  store_group_block<R>(out, low, g);
  store_group_block<R>(out, high, g + 2);
}
template <int R>
WISPEN_INLINE void store_group_halves(float* out, const __m512* y, int g) {
  __m256 low[R], high[R];
  for (int q = 0; q < R; ++q) {
    low[q] = __builtin_shufflevector(y[q], y[q], 0, 1, 2, 3, 4, 5, 6, 7);
    high[q] = __builtin_shufflevector(y[q], y[q], 8, 9, 10, 11, 12, 13, 14, 15);
  }
  store_group_block<R>(out, low, g);
  store_group_block<R>(out, high, g + 4);
}

// The 512-bit forms: four groups of complex doubles; R a multiple of 4 as 4 × 4 transposes.
template <int R>
WISPEN_INLINE void store_group_block(double* out, const __m512d* y, int g) {
  if constexpr (R % 4 != 0) {
    store_group_halves<R>(out, y, g);
    return;
  }
  double* base = out + 2 * static_cast<std::int64_t>(g) * R;
  for (int q = 0; q < R; q += 4) {
    __m512d c[4];
    transpose4_lanes128(y[q], y[q + 1], y[q + 2], y[q + 3], &c[0], &c[1], &c[2], &c[3]);
    for (int i = 0; i < 4; ++i) store(base + 2 * (i * R + q), c[i]);
  }
}

// Eight groups of complex floats; for R a multiple of 4 each complex float is one 64-bit element,
// so pairs of rows are interleaved per 128-bit lane first, then the lanes transposed.
template <int R>
WISPEN_INLINE void store_group_block(float* out, const __m512* y, int g) {
  if constexpr (R % 4 != 0) {
    store_group_halves<R>(out, y, g);
    return;
  }
  float* base = out + 2 * static_cast<std::int64_t>(g) * R;
  auto pd = [](__m512 v) { return _mm512_castps_pd(v); };
  int q = 0;
  for (; q + 8 <= R; q += 8) {
    __m512d a[8];  // a[2k + e] for rows 2k, 2k + 1: e = 0 the even elements, 1 the odd ones
    for (int k = 0; k < 4; ++k) {
      a[2 * k] = unpack_even(pd(y[q + 2 * k]), pd(y[q + 2 * k + 1]));
      a[2 * k + 1] = unpack_odd(pd(y[q + 2 * k]), pd(y[q + 2 * k + 1]));
    }
    __m512d c[8];  // c[i]: outputs q..q+7 of group g + i
    transpose4_lanes128(a[0], a[2], a[4], a[6], &c[0], &c[2], &c[4], &c[6]);
    transpose4_lanes128(a[1], a[3], a[5], a[7], &c[1], &c[3], &c[5], &c[7]);
    for (int i = 0; i < 8; ++i) store(base + 2 * (i * R + q), _mm512_castpd_ps(c[i]));
  }
  if (q < R) {  // four rows left: group g + i gets a 256-bit run
    const __m512d a0 = unpack_even(pd(y[q]), pd(y[q + 1]));
    const __m512d a1 = unpack_odd(pd(y[q]), pd(y[q + 1]));
    const __m512d a2 = unpack_even(pd(y[q + 2]), pd(y[q + 3]));
    const __m512d a3 = unpack_odd(pd(y[q + 2]), pd(y[q + 3]));
    // Lane k of a_e and of a_{2+e} side by side: groups 2k + e.
    const __m512d c[4] = {__builtin_shufflevector(a0, a2, 0, 1, 8, 9, 2, 3, 10, 11),
                          __builtin_shufflevector(a1, a3, 0, 1, 8, 9, 2, 3, 10, 11),
                          __builtin_shufflevector(a0, a2, 4, 5, 12, 13, 6, 7, 14, 15),
                          __builtin_shufflevector(a1, a3, 4, 5, 12, 13, 6, 7, 14, 15)};
    for (int k = 0; k < 2; ++k) {
      for (int e = 0; e < 2; ++e) {
        const __m512d v = c[2 * k + e];
        const int i0 = 4 * k + e;  // groups i0 (low half) and i0 + 2 (high half)
        _mm256_storeu_pd(reinterpret_cast<double*>(base + 2 * (i0 * R + q)),
                         __builtin_shufflevector(v, v, 0, 1, 2, 3));
        _mm256_storeu_pd(reinterpret_cast<double*>(base + 2 * ((i0 + 2) * R + q)),
                         __builtin_shufflevector(v, v, 4, 5, 6, 7));
      }
    }
  }
}
#endif

// Writes the rows y[0..V-1] (V values to a vector: rows q0..q0+V-1 of the outputs of the V
// groups g..g+V-1, lane i: group g+i) to out[(g+i)·S + q0 + j] (complex indices): one run of
// V contiguous outputs per group, for passes that finish a few outputs at a time.
template <int S>
WISPEN_INLINE void store_group_run(double* out, const __m256d* y, std::int64_t g, int q0) {
  double* a = out + 2 * (g * S + q0);
  store(a, _mm256_permute2f128_pd(y[0], y[1], 0x20));
  store(a + 2 * S, _mm256_permute2f128_pd(y[0], y[1], 0x31));
}
template <int S>
WISPEN_INLINE void store_group_run(float* out, const __m256* y, std::int64_t g, int q0) {
  __m256 c[4];
  transpose4_complex(y[0], y[1], y[2], y[3], c);
  for (int i = 0; i < 4; ++i) store(out + 2 * ((g + i) * S + q0), c[i]);
}
#if WISPEN_512_LANES
template <int S>
WISPEN_INLINE void store_group_run(double* out, const __m512d* y, std::int64_t g, int q0) {
  __m512d c[4];
  transpose4_lanes128(y[0], y[1], y[2], y[3], &c[0], &c[1], &c[2], &c[3]);
  for (int i = 0; i < 4; ++i) store(out + 2 * ((g + i) * S + q0), c[i]);
}
template <int S>
WISPEN_INLINE void store_group_run(float* out, const __m512* y, std::int64_t g, int q0) {
  auto pd = [](__m512 v) { return _mm512_castps_pd(v); };
  __m512d a[8];
  for (int k = 0; k < 4; ++k) {
    a[2 * k] = unpack_even(pd(y[2 * k]), pd(y[2 * k + 1]));
    a[2 * k + 1] = unpack_odd(pd(y[2 * k]), pd(y[2 * k + 1]));
  }
  __m512d c[8];
  transpose4_lanes128(a[0], a[2], a[4], a[6], &c[0], &c[2], &c[4], &c[6]);
  transpose4_lanes128(a[1], a[3], a[5], a[7], &c[1], &c[3], &c[5], &c[7]);
  for (int i = 0; i < 8; ++i) store(out + 2 * ((g + i) * S + q0), _mm512_castpd_ps(c[i]));
}
#endif

// ---- 4 × 4 tiles of complex values ------------------------------------------------------

// to[r·to_step + c] = from[c·from_step + r] for r, c < 4 (complex indices and steps): four
// vector loads and four vector stores per precision's worth of rows, where moving the values
// one by one takes 32 scalar moves.
WISPEN_INLINE void transpose_tile4(const float* from, std::int64_t from_step, float* to,
                                   std::int64_t to_step) {
  __m256 c[4];
  transpose4_complex(load(from), load(from + 2 * from_step), load(from + 4 * from_step),
                     load(from + 6 * from_step), c);
  for (int r = 0; r < 4; ++r) store(to + 2 * r * to_step, c[r]);
}
WISPEN_INLINE void transpose_tile4(const double* from, std::int64_t from_step, double* to,
                                   std::int64_t to_step) {
  // Each 2 × 2 block of the tile is two 128-bit lane exchanges.
  for (int half_c = 0; half_c < 4; half_c += 2) {
    const double* a = from + 2 * half_c * from_step;
    const double* b = a + 2 * from_step;
    for (int half_r = 0; half_r < 4; half_r += 2) {
      const __m256d x = load(a + 2 * half_r), y = load(b + 2 * half_r);
      double* t = to + 2 * (half_r * to_step + half_c);
      store(t, _mm256_permute2f128_pd(x, y, 0x20));
      store(t + 2 * to_step, _mm256_permute2f128_pd(x, y, 0x31));
    }
  }
}

// Four complex doubles (two vectors) rounded to four complex floats, in order.
WISPEN_INLINE __m256 round_to_float(__m256d lo, __m256d hi) {
  return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

// ---- element-wise premultiplier of the first passes ---------------------------------------

// How a first pass multiplies its inputs: not at all, per real lane, or by a complex value.
enum class PreMode { kNone, kReal, kComplex };

// Input value v of element index e (vector: elements e..e+W-1) times the premultiplier.
template <PreMode M, class V, class Real>
WISPEN_INLINE V premultiply(V v, const Real* re_dup, const Real* im_dup, std::int64_t e) {
  if constexpr (M == PreMode::kNone) {
    return v;
  } else if constexpr (M == PreMode::kReal) {
    return mul(v, load_like<V>(re_dup + 2 * e));
  } else {
    return fmaddsub(v, load_like<V>(re_dup + 2 * e),
                    mul(swap_parts(v), load_like<V>(im_dup + 2 * e)));
  }
}
template <PreMode M, class Real>
WISPEN_INLINE Cx<Real> premultiply(Cx<Real> v, const Real* re_dup, const Real* im_dup,
                                   std::int64_t e) {
  if constexpr (M == PreMode::kNone) {
    return v;
  } else if constexpr (M == PreMode::kReal) {
    return {v.re * re_dup[2 * e], v.im * re_dup[2 * e + 1]};
  } else {
    return cmul_dup(v, re_dup[2 * e], im_dup[2 * e]);
  }
}

}  // namespace WISPEN_KERNEL_ABI
}  // namespace wispen::simd
