// Half precision: __half and __half2 with the conversions, arithmetic and comparisons kernels use.
// Conversions round to nearest even in software (float and double inputs rounded directly, never
// through an intermediate), NaN becomes the GPU's canonical 0x7fff. Arithmetic is done in float
// and rounded once: for +, -, * and / that is the correctly rounded half result.
#ifndef WISPEN_KERNEL_EXEC_WKX_HALF_H
#define WISPEN_KERNEL_EXEC_WKX_HALF_H

#include "wkx_intrinsics.h"

namespace wkx {
// Rounds the 64-bit magnitude m * 2^-shift to nearest even.
inline unsigned long long round_shift(unsigned long long m, int shift) {
  // Needs shift of at least 1, since the halfway mark is bit shift-1, and below 64. A tie goes to
  // the even quotient: with shift 2, m = 10 gives q = 2 and rem = 2, and stays 2, while m = 14
  // gives q = 3 and rem = 2, and becomes 4.
  unsigned long long q = m >> shift, rem = m & ((1ull << shift) - 1), half = 1ull << (shift - 1);
  return (rem > half || (rem == half && (q & 1))) ? q + 1 : q;
}
// Half bits of sign * 2^e * (1.m) with the mantissa m given in `bits` fraction bits.
inline unsigned short half_from_parts(unsigned sign, int e, unsigned long long mant, int bits) {
  // The largest finite half is 65504, with e = 15, so a larger exponent is infinity whatever the
  // mantissa holds.
  if (e > 15) return (unsigned short)(sign | 0x7c00);
  if (e >= -14) {  // normal; a carry out of the mantissa moves to the next binade or infinity
    // The implicit leading one is not part of mant and is dropped here, because the biased
    // exponent field stands for it. Bits must be at least 11 for the shifts to be valid; the
    // callers pass 23 and 52.
    unsigned long long h = ((unsigned long long)(e + 15) << 10) | (mant >> (bits - 10));
    unsigned long long rem = mant & ((1ull << (bits - 10)) - 1), half = 1ull << (bits - 11);
    // Exponent and mantissa sit side by side in h, so one increment carries from one to the other.
    // For 65520.0f h is 0x7bff and the rest is exactly half; h is odd, so it becomes 0x7c00,
    // infinity.
    if (rem > half || (rem == half && (h & 1))) ++h;
    return (unsigned short)(sign | (h >= 0x7c00 ? 0x7c00 : h));
  }
  // Below 2^-25 the value is under half of the smallest subnormal and rounds to a signed zero. At
  // e = -25 the shift below is bits + 1: exactly 2^-25 is a tie and goes to 0, anything larger
  // gives 1. At the top, e = -15 can round up to 0x400, which is already the encoding of the
  // smallest normal.
  if (e < -25) return (unsigned short)sign;
  // subnormal: units of 2^-24
  return (unsigned short)(sign | round_shift(mant | (1ull << bits), bits - 24 - e));
}
inline unsigned short float_to_half(float f) {
  // The sign moves from bit 31 to bit 15. With it masked off, ax orders magnitudes as plain
  // integers, so the tests below tell NaN, infinity and zero apart without floating-point
  // compares.
  unsigned x = bit_cast<unsigned>(f), sign = (x >> 16) & 0x8000, ax = x & 0x7fffffff;
  // Anything above the infinity pattern is a NaN; its sign and payload are dropped.
  if (ax > 0x7f800000) return 0x7fff;
  if (ax == 0x7f800000) return (unsigned short)(sign | 0x7c00);
  if (ax == 0) return (unsigned short)sign;
  int e = (int)(ax >> 23);
  unsigned long long m = ax & 0x7fffff;
  if (e == 0) {  // float subnormals are far below half's range
    return (unsigned short)sign;
  }
  // Removes float's exponent bias of 127. The mantissa goes in without its leading one, which
  // half_from_parts adds back on its subnormal path.
  return half_from_parts(sign, e - 127, m, 23);
}
// Rounds from the 52-bit mantissa in one step. For 1 + 2^-11 + 2^-40 this gives 0x3c01; going
// through float would lose the last term, leave a tie and give 0x3c00.
inline unsigned short double_to_half(double d) {
  unsigned long long x = bit_cast<unsigned long long>(d);
  unsigned sign = (unsigned)(x >> 48) & 0x8000;
  unsigned long long ax = x & 0x7fffffffffffffffull;
  if (ax > 0x7ff0000000000000ull) return 0x7fff;
  if (ax == 0x7ff0000000000000ull) return (unsigned short)(sign | 0x7c00);
  int e = (int)(ax >> 52);
  // Covers both zero and double subnormals, which lie far below 2^-25.
  if (e == 0) return (unsigned short)sign;
  return half_from_parts(sign, e - 1023, ax & 0xfffffffffffffull, 52);
}
// Exact for finite input, since float has more exponent range and more mantissa bits than half.
// Converting the result back with float_to_half therefore returns the same bits, apart from NaNs,
// which become 0x7fff.
inline float half_to_float(unsigned short h) {
  unsigned sign = (unsigned)(h & 0x8000) << 16, e = (h >> 10) & 0x1f, m = h & 0x3ff;
  if (e == 0) {
    // The factor is 2^-24, the unit of half subnormals, and m is below 1024, so the product is
    // exact. Negating v instead of or-ing in the sign also turns 0x8000 into -0.0f.
    float v = (float)m * 5.9604644775390625e-8f;
    return sign ? -v : v;
  }
  // A zero mantissa stays infinity; a nonzero one stays a NaN with its payload moved up 13 bits.
  if (e == 31) return bit_cast<float>(sign | 0x7f800000u | (m << 13));
  // Rebiases the exponent from 15 to 127, hence 112. For 0x3c00 e is 15, which becomes 127, so the
  // result is 1.0f.
  return bit_cast<float>(sign | ((e + 112) << 23) | (m << 13));
}
}  // namespace wkx

// Carries half bits as a type of its own, so that constructing a __half from it copies the bits
// instead of converting a number.
struct __half_raw {
  unsigned short x;
};

// The value is kept as its 16-bit encoding in __x. The arithmetic constructors convert
// numerically, and the __half_raw one takes bits as they are. A default-initialized object has an
// indeterminate value.
struct __half {
  unsigned short __x;
  __half() = default;
  __half(__half_raw r) : __x(r.x) {}
  __half(float f) : __x(wkx::float_to_half(f)) {}
  __half(double d) : __x(wkx::double_to_half(d)) {}
  // Going through float does not round twice in effect: integers up to 2^24 are exact in float,
  // and larger magnitudes become infinity in half anyway. The other integer constructors rely on
  // the same argument.
  __half(int i) : __x(wkx::float_to_half((float)i)) {}
  __half(unsigned i) : __x(wkx::float_to_half((float)i)) {}
  __half(short i) : __x(wkx::float_to_half((float)i)) {}
  __half(unsigned short i) : __x(wkx::float_to_half((float)i)) {}
  __half(long long i) : __x(wkx::float_to_half((float)i)) {}
  __half(unsigned long long i) : __x(wkx::float_to_half((float)i)) {}
  // Implicit and exact, so a __half can be passed where a float is expected. The arithmetic below
  // widens its operands through it.
  operator float() const { return wkx::half_to_float(__x); }
  operator __half_raw() const { return __half_raw{__x}; }
};

// Two 2-byte halves with 4-byte alignment, so a pair fills exactly one aligned 32-bit word. In the
// helpers below, low means x and high means y.
struct __attribute__((aligned(4))) __half2 {
  __half x, y;
  __half2() = default;
  __half2(__half a, __half b) : x(a), y(b) {}
};
typedef __half half;
typedef __half2 half2;

// The detour through __half_raw matters: __half(b) would pick the unsigned short constructor and
// turn 0x3c00 into the number 15360 instead of 1.0.
inline __half wkx_half_bits(unsigned short b) {
  return __half(__half_raw{b});
}

// Conversions.
inline __half __float2half(float f) {
  return __half(f);
}
inline __half __float2half_rn(float f) {
  return __half(f);
}
inline __half __double2half(double d) {
  return __half(d);
}
inline float __half2float(__half h) {
  return wkx::half_to_float(h.__x);
}
inline __half2 __half2half2(__half h) {
  return __half2(h, h);
}
inline __half2 __halves2half2(__half a, __half b) {
  return __half2(a, b);
}
inline __half2 make_half2(__half a, __half b) {
  return __half2(a, b);
}
inline __half2 __float2half2_rn(float f) {
  return __half2(__half(f), __half(f));
}
inline __half2 __floats2half2_rn(float a, float b) {
  return __half2(__half(a), __half(b));
}
inline __half2 __float22half2_rn(float2 v) {
  return __half2(__half(v.x), __half(v.y));
}
inline float2 __half22float2(__half2 h) {
  return make_float2(__half2float(h.x), __half2float(h.y));
}
inline float __low2float(__half2 h) {
  return __half2float(h.x);
}
inline float __high2float(__half2 h) {
  return __half2float(h.y);
}
inline __half __low2half(__half2 h) {
  return h.x;
}
inline __half __high2half(__half2 h) {
  return h.y;
}
inline __half2 __low2half2(__half2 h) {
  return __half2(h.x, h.x);
}
inline __half2 __high2half2(__half2 h) {
  return __half2(h.y, h.y);
}
// Gathers the low lanes of two pairs, a's first; __highs2half2 does the same for the high lanes.
inline __half2 __lows2half2(__half2 a, __half2 b) {
  return __half2(a.x, b.x);
}
inline __half2 __highs2half2(__half2 a, __half2 b) {
  return __half2(a.y, b.y);
}
inline __half2 __lowhigh2highlow(__half2 h) {
  return __half2(h.y, h.x);
}
// Returns the encoding, not the value: 1.0 gives 0x3c00, while a numeric conversion would give 1.
inline unsigned short __half_as_ushort(__half h) {
  return h.__x;
}
inline short __half_as_short(__half h) {
  return (short)h.__x;
}
inline __half __ushort_as_half(unsigned short b) {
  return wkx_half_bits(b);
}
inline __half __short_as_half(short b) {
  return wkx_half_bits((unsigned short)b);
}
// Double holds any 32-bit int exactly, so the rounding to half is the single rounding. Values from
// 65520 up become infinity.
inline __half __int2half_rn(int i) {
  return __half((double)i);
}
inline __half __uint2half_rn(unsigned i) {
  return __half((double)i);
}
inline __half __short2half_rn(short i) {
  return __half((float)i);
}
// Finite halves reach at most 65504 and fit in an int. Infinities saturate to the int limits and
// NaN gives 0, as __float2int_rz defines.
inline int __half2int_rz(__half h) {
  return __float2int_rz(__half2float(h));
}
inline int __half2int_rn(__half h) {
  return __float2int_rn(__half2float(h));
}
// Negative values saturate to 0 in __float2uint_rz.
inline unsigned __half2uint_rz(__half h) {
  return __float2uint_rz(__half2float(h));
}
inline short __half2short_rz(__half h) {
  // The int step comes first because half's range exceeds short's. 40000.0 converts to 40000 and
  // is then clamped to 32767, where a bare cast would wrap.
  int v = __float2int_rz(__half2float(h));
  return (short)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Scalar arithmetic and comparisons.
inline __half __hadd(__half a, __half b) {
  return __half((float)a + (float)b);
}
inline __half __hsub(__half a, __half b) {
  return __half((float)a - (float)b);
}
inline __half __hmul(__half a, __half b) {
  return __half((float)a * (float)b);
}
inline __half __hdiv(__half a, __half b) {
  return __half((float)a / (float)b);
}
// The product is not rounded before the addition. With a = b = 1 + 2^-10 and c = -(1 + 2^-9) the
// result is 2^-20, while __hmul followed by __hadd gives 0.
inline __half __hfma(__half a, __half b, __half c) {
  return __half(__builtin_fma((double)(float)a, (double)(float)b, (double)(float)c));
}
// Flips the sign bit without rounding, so zero becomes -0 and a NaN keeps its payload.
inline __half __hneg(__half a) {
  return wkx_half_bits((unsigned short)(a.__x ^ 0x8000));
}
inline __half __habs(__half a) {
  return wkx_half_bits((unsigned short)(a.__x & 0x7fff));
}
// An all-ones exponent with a nonzero mantissa lies above 0x7c00 once the sign is masked off.
inline bool __hisnan(__half a) {
  return (a.__x & 0x7fff) > 0x7c00;
}
inline bool __hisinf(__half a) {
  return (a.__x & 0x7fff) == 0x7c00;
}
// Compares values, not bits: +0 equals -0 although the encodings differ, and a NaN is unequal even
// to itself. The ordered comparisons below are false when either side is NaN.
inline bool __heq(__half a, __half b) {
  return (float)a == (float)b;
}
inline bool __hne(__half a, __half b) {
  return (float)a != (float)b;
}
inline bool __hlt(__half a, __half b) {
  return (float)a < (float)b;
}
inline bool __hle(__half a, __half b) {
  return (float)a <= (float)b;
}
inline bool __hgt(__half a, __half b) {
  return (float)a > (float)b;
}
inline bool __hge(__half a, __half b) {
  return (float)a >= (float)b;
}
// A single NaN operand is ignored and the other one returned; two NaNs give the canonical 0x7fff.
inline __half __hmax(__half a, __half b) {
  return __half(__builtin_fmaxf((float)a, (float)b));
}
inline __half __hmin(__half a, __half b) {
  return __half(__builtin_fminf((float)a, (float)b));
}
inline __half hsqrt(__half a) {
  return __half(__builtin_sqrtf((float)a));
}
// Positive zero gives infinity and negative input gives NaN.
inline __half hrsqrt(__half a) {
  return __half(1.0f / __builtin_sqrtf((float)a));
}
// The float result may be finite and still overflow half: exp(12) is about 162755, which becomes
// infinity.
inline __half hexp(__half a) {
  return __half(__builtin_expf((float)a));
}
inline __half hlog(__half a) {
  return __half(__builtin_logf((float)a));
}
inline __half hsin(__half a) {
  return __half(__builtin_sinf((float)a));
}
inline __half hcos(__half a) {
  return __half(__builtin_cosf((float)a));
}

// The operators forward to the named functions, so a chain rounds to half after each step. 65504 +
// 65504 - 65504 is infinity, because the first sum already overflows.
inline __half operator+(__half a, __half b) {
  return __hadd(a, b);
}
inline __half operator-(__half a, __half b) {
  return __hsub(a, b);
}
inline __half operator*(__half a, __half b) {
  return __hmul(a, b);
}
inline __half operator/(__half a, __half b) {
  return __hdiv(a, b);
}
inline __half operator-(__half a) {
  return __hneg(a);
}
inline __half operator+(__half a) {
  return a;
}
inline __half& operator+=(__half& a, __half b) {
  return a = a + b;
}
inline __half& operator-=(__half& a, __half b) {
  return a = a - b;
}
inline __half& operator*=(__half& a, __half b) {
  return a = a * b;
}
inline __half& operator/=(__half& a, __half b) {
  return a = a / b;
}
inline bool operator==(__half a, __half b) {
  return __heq(a, b);
}
inline bool operator!=(__half a, __half b) {
  return __hne(a, b);
}
inline bool operator<(__half a, __half b) {
  return __hlt(a, b);
}
inline bool operator<=(__half a, __half b) {
  return __hle(a, b);
}
inline bool operator>(__half a, __half b) {
  return __hgt(a, b);
}
inline bool operator>=(__half a, __half b) {
  return __hge(a, b);
}

// Paired arithmetic, lane by lane.
inline __half2 __hadd2(__half2 a, __half2 b) {
  // The lanes are separate __half additions: an overflow or NaN in x leaves y untouched.
  return __half2(a.x + b.x, a.y + b.y);
}
inline __half2 __hsub2(__half2 a, __half2 b) {
  return __half2(a.x - b.x, a.y - b.y);
}
inline __half2 __hmul2(__half2 a, __half2 b) {
  return __half2(a.x * b.x, a.y * b.y);
}
inline __half2 __h2div(__half2 a, __half2 b) {
  return __half2(a.x / b.x, a.y / b.y);
}
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
  // Must call __hfma per lane; a * b + c on the pairs would round the product first.
  return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}
inline __half2 __hneg2(__half2 a) {
  return __half2(__hneg(a.x), __hneg(a.y));
}
inline __half2 __habs2(__half2 a) {
  return __half2(__habs(a.x), __habs(a.y));
}
inline __half2 operator+(__half2 a, __half2 b) {
  return __hadd2(a, b);
}
inline __half2 operator-(__half2 a, __half2 b) {
  return __hsub2(a, b);
}
inline __half2 operator*(__half2 a, __half2 b) {
  return __hmul2(a, b);
}
inline __half2 operator/(__half2 a, __half2 b) {
  return __h2div(a, b);
}
inline __half2 operator-(__half2 a) {
  return __hneg2(a);
}
inline __half2& operator+=(__half2& a, __half2 b) {
  return a = a + b;
}
inline __half2& operator-=(__half2& a, __half2 b) {
  return a = a - b;
}
inline __half2& operator*=(__half2& a, __half2 b) {
  return a = a * b;
}

#endif
