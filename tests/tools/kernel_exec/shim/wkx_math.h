// Device math library: the float and double functions, their C++ overloads, the CUDA-only
// functions (sincospi, rsqrt, ...) and the fast intrinsics. The host's correctly rounded or
// faithful library results stand in for the GPU's; where the GPU defines a result that the host
// leaves open (__fdividef with huge divisors, __saturatef of NaN) the GPU's is given.
#ifndef WISPEN_KERNEL_EXEC_WKX_MATH_H
#define WISPEN_KERNEL_EXEC_WKX_MATH_H

// f(double), f(float) and ff(float).
#define WKX_MATH1(fn)            \
  inline double fn(double x) {   \
    return __builtin_##fn(x);    \
  }                              \
  inline float fn(float x) {     \
    return __builtin_##fn##f(x); \
  }                              \
  inline float fn##f(float x) {  \
    return __builtin_##fn##f(x); \
  }
// The two-argument counterpart of WKX_MATH1. The plain name is overloaded, so float arguments stay
// in float, and the name with f appended is the C spelling of the same function. Among those made
// from it, fmin and fmax return the other operand when one is NaN.
#define WKX_MATH2(fn)                    \
  inline double fn(double x, double y) { \
    return __builtin_##fn(x, y);         \
  }                                      \
  inline float fn(float x, float y) {    \
    return __builtin_##fn##f(x, y);      \
  }                                      \
  inline float fn##f(float x, float y) { \
    return __builtin_##fn##f(x, y);      \
  }

// clang-format off
WKX_MATH1(sin) WKX_MATH1(cos) WKX_MATH1(tan) WKX_MATH1(asin) WKX_MATH1(acos) WKX_MATH1(atan)
WKX_MATH1(sinh) WKX_MATH1(cosh) WKX_MATH1(tanh) WKX_MATH1(asinh) WKX_MATH1(acosh)
WKX_MATH1(atanh) WKX_MATH1(exp) WKX_MATH1(exp2) WKX_MATH1(expm1) WKX_MATH1(log)
WKX_MATH1(log2) WKX_MATH1(log10) WKX_MATH1(log1p) WKX_MATH1(logb) WKX_MATH1(sqrt)
WKX_MATH1(cbrt) WKX_MATH1(ceil) WKX_MATH1(floor) WKX_MATH1(trunc) WKX_MATH1(round)
WKX_MATH1(rint) WKX_MATH1(nearbyint) WKX_MATH1(fabs) WKX_MATH1(erf) WKX_MATH1(erfc)
WKX_MATH1(lgamma) WKX_MATH1(tgamma)
WKX_MATH2(pow) WKX_MATH2(fmod) WKX_MATH2(atan2) WKX_MATH2(hypot) WKX_MATH2(fmin)
WKX_MATH2(fmax) WKX_MATH2(copysign) WKX_MATH2(fdim) WKX_MATH2(remainder) WKX_MATH2(nextafter)
// clang-format on
#undef WKX_MATH1
#undef WKX_MATH2

                                        inline double fma(double x, double y, double z) {
  // The product enters the sum unrounded, so the result can differ from x * y + z.
  return __builtin_fma(x, y, z);
}
inline float fma(float x, float y, float z) {
  return __builtin_fmaf(x, y, z);
}
inline float fmaf(float x, float y, float z) {
  return __builtin_fmaf(x, y, z);
}
inline float pow(float x, int n) {
  // The exponent is exact in float up to 2^24 in magnitude and is rounded beyond that. The double
  // overload below holds any int exactly.
  return __builtin_powf(x, (float)n);
}
inline double pow(double x, int n) {
  return __builtin_pow(x, (double)n);
}

inline double frexp(double x, int* e) {
  // Splits x into a fraction of magnitude in [0.5, 1) and a power of two: 8.0 gives 0.5 with *e =
  // 4. Zero gives 0 with *e = 0.
  return __builtin_frexp(x, e);
}
inline float frexp(float x, int* e) {
  return __builtin_frexpf(x, e);
}
inline float frexpf(float x, int* e) {
  return __builtin_frexpf(x, e);
}
inline double ldexp(double x, int e) {
  // Computes x * 2^e, which undoes frexp: 0.5 with e = 4 gives 8.0.
  return __builtin_ldexp(x, e);
}
inline float ldexp(float x, int e) {
  return __builtin_ldexpf(x, e);
}
inline float ldexpf(float x, int e) {
  return __builtin_ldexpf(x, e);
}
inline double scalbn(double x, int e) {
  return __builtin_scalbn(x, e);
}
inline float scalbnf(float x, int e) {
  return __builtin_scalbnf(x, e);
}
inline double modf(double x, double* i) {
  // Both parts take the sign of x: -2.5 returns -0.5 and stores -2.0.
  return __builtin_modf(x, i);
}
inline float modf(float x, float* i) {
  return __builtin_modff(x, i);
}
inline float modff(float x, float* i) {
  return __builtin_modff(x, i);
}
inline int ilogb(double x) {
  // The unbiased exponent as an int: 10.0 gives 3. The logb above returns it as a floating value.
  return __builtin_ilogb(x);
}
inline int ilogbf(float x) {
  return __builtin_ilogbf(x);
}
inline long long llrint(double x) {
  // Rounds in the current mode, by default nearest-even, so 2.5 gives 2.
  return __builtin_llrint(x);
}
inline long long llrintf(float x) {
  return __builtin_llrintf(x);
}
inline long long llround(double x) {
  // Rounds halves away from zero whatever the mode, so 2.5 gives 3 where llrint gives 2.
  return __builtin_llround(x);
}
inline long long llroundf(float x) {
  return __builtin_llroundf(x);
}
inline long lrint(double x) {
  return __builtin_lrint(x);
}
inline long lrintf(float x) {
  return __builtin_lrintf(x);
}
inline long lround(double x) {
  return __builtin_lround(x);
}
inline long lroundf(float x) {
  return __builtin_lroundf(x);
}

inline bool isnan(double x) {
  return __builtin_isnan(x);
}
inline bool isnan(float x) {
  return __builtin_isnan(x);
}
inline bool isinf(double x) {
  return __builtin_isinf(x);
}
inline bool isinf(float x) {
  return __builtin_isinf(x);
}
inline bool isfinite(double x) {
  return __builtin_isfinite(x);
}
inline bool isfinite(float x) {
  return __builtin_isfinite(x);
}
inline bool signbit(double x) {
  // Reads the sign bit, so -0.0 counts as negative although -0.0 < 0 is false.
  return __builtin_signbit(x);
}
inline bool signbit(float x) {
  return __builtin_signbit(x);
}

// CUDA-only functions.
inline double rsqrt(double x) {
  // Positive zero gives infinity and negative input gives NaN.
  return 1.0 / __builtin_sqrt(x);
}
inline float rsqrtf(float x) {
  return 1.0f / __builtin_sqrtf(x);
}
inline double rcbrt(double x) {
  // Defined for negative input too, unlike rsqrt: -8 gives -0.5.
  return 1.0 / __builtin_cbrt(x);
}
inline float rcbrtf(float x) {
  return 1.0f / __builtin_cbrtf(x);
}
inline double exp10(double x) {
  return __builtin_pow(10.0, x);
}
inline float exp10f(float x) {
  // The power is taken in double and narrowed at the end. An x of 39 is finite in double but
  // becomes infinity in float.
  return (float)__builtin_pow(10.0, (double)x);
}
inline void sincos(double x, double* s, double* c) {
  *s = __builtin_sin(x);
  *c = __builtin_cos(x);
}
inline void sincosf(float x, float* s, float* c) {
  *s = __builtin_sinf(x);
  *c = __builtin_cosf(x);
}
inline void sincos(float x, float* s, float* c) {
  sincosf(x, s, c);
}

namespace wkx {
// sin(pi x) and cos(pi x) with the argument reduced exactly first, so that integers and halves
// give exact zeros and ones as on the GPU.
inline void sincospi_reduced(double x, double* s, double* c) {
  const double pi = 3.14159265358979323846;
  double r = __builtin_remainder(x, 2.0);  // exact, in [-1, 1]
  // Sine is odd and cosine even, so the work is done on |r| and the sign is put back on the sine
  // alone.
  double a = __builtin_fabs(r), sign = r < 0 ? -1.0 : 1.0;
  double sv, cv;
  // The three ranges keep the argument of the library calls within pi/4 of zero, and the exact
  // zeros come from calls with an argument of exactly 0.
  if (a <= 0.25) {
    sv = __builtin_sin(pi * a);
    cv = __builtin_cos(pi * a);
  } else if (a <= 0.75) {
    // Uses sin(pi a) = cos(pi (0.5 - a)) and its mirror. For x = 2.5 r is 0.5, the argument is 0,
    // and the results are exactly 1 and 0; cos(pi * 0.5) would leave a small remainder, as pi is
    // rounded.
    sv = __builtin_cos(pi * (0.5 - a));
    cv = __builtin_sin(pi * (0.5 - a));
  } else {
    // Reflects about 1: for x = 1 the argument is 0, giving sine 0 and cosine -1. NaN and infinite
    // x also end up here, since remainder then yields NaN and both comparisons fail, and both
    // results are NaN.
    sv = __builtin_sin(pi * (1.0 - a));
    cv = -__builtin_cos(pi * (1.0 - a));
  }
  *s = sign * sv;
  *c = cv;
}
}  // namespace wkx

inline void sincospi(double x, double* s, double* c) {
  wkx::sincospi_reduced(x, s, c);
}
inline void sincospif(float x, float* s, float* c) {
  double sd, cd;
  // A float is exact in double, so the reduction loses nothing, and the results are narrowed to
  // float last.
  wkx::sincospi_reduced(x, &sd, &cd);
  *s = (float)sd;
  *c = (float)cd;
}
inline double sinpi(double x) {
  double s, c;
  // Both values are computed and one is dropped, which keeps sinpi and cospi consistent with
  // sincospi.
  sincospi(x, &s, &c);
  return s;
}
inline double cospi(double x) {
  double s, c;
  sincospi(x, &s, &c);
  return c;
}
inline float sinpif(float x) {
  float s, c;
  sincospif(x, &s, &c);
  return s;
}
inline float cospif(float x) {
  float s, c;
  sincospif(x, &s, &c);
  return c;
}

// Fast intrinsics; the GPU computes them with reduced accuracy, the host exactly.
inline float __sinf(float x) {
  return __builtin_sinf(x);
}
inline float __cosf(float x) {
  return __builtin_cosf(x);
}
inline float __tanf(float x) {
  return __builtin_tanf(x);
}
inline void __sincosf(float x, float* s, float* c) {
  sincosf(x, s, c);
}
inline float __expf(float x) {
  return __builtin_expf(x);
}
inline float __exp10f(float x) {
  // Shares exp10f and so its evaluation in double.
  return exp10f(x);
}
inline float __logf(float x) {
  return __builtin_logf(x);
}
inline float __log2f(float x) {
  return __builtin_log2f(x);
}
inline float __log10f(float x) {
  return __builtin_log10f(x);
}
inline float __powf(float x, float y) {
  return __builtin_powf(x, y);
}
inline float __fdividef(float x, float y) {
  // The GPU's approximate division gives 0 for divisors of magnitude in (2^126, 2^128).
  float a = __builtin_fabsf(y);
  // The first bound is 2^126 and the second the largest finite float, so infinite and NaN divisors
  // take the ordinary division. Multiplying by x gives the zero the sign of x and turns an
  // infinite or NaN x into NaN. With x = y = 2^127 the result is 0, not 1.
  if (a > 8.50705917302346158658e+37f && a <= 3.40282346638528859812e+38f) return 0.0f * x;
  return x / y;
}
inline float __saturatef(float x) {
  // Written so that NaN fails both comparisons and falls through to 0; testing x < 0 first would
  // let it pass.
  return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f);
}
// Round-to-nearest forms: plain IEEE operations that are never fused with their neighbours.
inline float __fadd_rn(float x, float y) {
  return x + y;
}
inline float __fsub_rn(float x, float y) {
  return x - y;
}
inline float __fmul_rn(float x, float y) {
  return x * y;
}
inline float __fdiv_rn(float x, float y) {
  return x / y;
}
inline float __fmaf_rn(float x, float y, float z) {
  return __builtin_fmaf(x, y, z);
}
inline float __frcp_rn(float x) {
  // A zero divisor gives an infinity of the same sign.
  return 1.0f / x;
}
inline float __fsqrt_rn(float x) {
  return __builtin_sqrtf(x);
}
inline float __frsqrt_rn(float x) {
  return 1.0f / __builtin_sqrtf(x);
}
inline double __dadd_rn(double x, double y) {
  return x + y;
}
inline double __dsub_rn(double x, double y) {
  return x - y;
}
inline double __dmul_rn(double x, double y) {
  return x * y;
}
inline double __ddiv_rn(double x, double y) {
  return x / y;
}
inline double __fma_rn(double x, double y, double z) {
  // Rounds once, after the addition, where __dmul_rn followed by __dadd_rn rounds twice.
  return __builtin_fma(x, y, z);
}
inline double __drcp_rn(double x) {
  return 1.0 / x;
}
inline double __dsqrt_rn(double x) {
  return __builtin_sqrt(x);
}

// min, max and abs as the device library overloads them.
#define WKX_MINMAX(T)      \
  inline T min(T a, T b) { \
    return b < a ? b : a;  \
  }                        \
  inline T max(T a, T b) { \
    return a < b ? b : a;  \
  }
// clang-format off
WKX_MINMAX(int) WKX_MINMAX(unsigned) WKX_MINMAX(long) WKX_MINMAX(unsigned long)
WKX_MINMAX(long long) WKX_MINMAX(unsigned long long)
// clang-format on
#undef WKX_MINMAX
        inline unsigned min(int a, unsigned b) {
  // Without the mixed overloads such a call would be ambiguous between the int and the unsigned
  // form. The signed operand is converted to unsigned, so min(-1, 5u) is 5 and max(-1, 5u) is
  // 4294967295.
  return min((unsigned)a, b);
}
inline unsigned min(unsigned a, int b) {
  return min(a, (unsigned)b);
}
inline unsigned max(int a, unsigned b) {
  return max((unsigned)a, b);
}
inline unsigned max(unsigned a, int b) {
  return max(a, (unsigned)b);
}
inline float min(float a, float b) {
  // A NaN operand is ignored, so min(NaN, 1) is 1. The comparison used for integers would let the
  // argument order decide.
  return __builtin_fminf(a, b);
}
inline float max(float a, float b) {
  return __builtin_fmaxf(a, b);
}
inline double min(double a, double b) {
  return __builtin_fmin(a, b);
}
inline double max(double a, double b) {
  return __builtin_fmax(a, b);
}
inline double min(float a, double b) {
  // Widening the float is exact. These four overloads settle calls that would otherwise match the
  // float and the double form equally well.
  return __builtin_fmin(a, b);
}
inline double min(double a, float b) {
  return __builtin_fmin(a, b);
}
inline double max(float a, double b) {
  return __builtin_fmax(a, b);
}
inline double max(double a, float b) {
  return __builtin_fmax(a, b);
}
inline int abs(int a) {
  // The argument must be above the type's minimum, whose negation does not fit; this goes for the
  // other integer forms too.
  return a < 0 ? -a : a;
}
inline long abs(long a) {
  return a < 0 ? -a : a;
}
inline long long abs(long long a) {
  return a < 0 ? -a : a;
}
inline long labs(long a) {
  return a < 0 ? -a : a;
}
inline long long llabs(long long a) {
  return a < 0 ? -a : a;
}
inline float abs(float a) {
  // Clears the sign bit, so -0.0f becomes +0.0f, which a test of a < 0 would not achieve.
  return __builtin_fabsf(a);
}
inline double abs(double a) {
  return __builtin_fabs(a);
}

#endif
