// Integer and conversion intrinsics. The GPU defines results where C++ leaves them open: __clz(0)
// is 32, and float-to-integer conversions saturate (NaN gives 0), which is what the explicit
// __float2int_* family gives here whatever the host compiler does with plain casts.
#ifndef WISPEN_KERNEL_EXEC_WKX_INTRINSICS_H
#define WISPEN_KERNEL_EXEC_WKX_INTRINSICS_H

namespace wkx {
template <class To, class From>
inline To bit_cast(From v) {
  // Equal sizes keep the copy from reading past v or leaving part of r unset.
  static_assert(sizeof(To) == sizeof(From), "bit_cast needs equal sizes");
  To r;
  // Copying bytes is the defined way to reinterpret a value; reading it through a cast pointer
  // would break the aliasing rules.
  __builtin_memcpy(&r, &v, sizeof(To));
  return r;
}

// Saturating conversion of an already integral-valued floating value, as the GPU's cvt.
template <class I>
inline I saturate_to(double v, double lo, double hi) {
  // NaN has to be caught first: it fails both range checks and would reach the cast, which is
  // undefined for it. The bounds must be exact in double and valid in I, which holds for the
  // 32-bit limits.
  if (v != v) return 0;
  if (v <= lo) return (I)lo;
  if (v >= hi) return (I)hi;
  return (I)v;
}
inline int to_int(double v) {
  return saturate_to<int>(v, -2147483648.0, 2147483647.0);
}
inline unsigned to_uint(double v) {
  return saturate_to<unsigned>(v, 0.0, 4294967295.0);
}
inline long long to_ll(double v) {
  if (v != v) return 0;
  // The literal 9223372036854775807.0 rounds to 2^63 in double, one past the largest long long.
  // Hence >= and an integer constant as the result, rather than saturate_to, which would cast the
  // bound itself.
  if (v >= 9223372036854775807.0) return 9223372036854775807LL;
  if (v <= -9223372036854775808.0) return (-9223372036854775807LL - 1);
  return (long long)v;
}
inline unsigned long long to_ull(double v) {
  if (v != v || v <= 0.0) return 0;
  // The same applies here: this literal rounds to 2^64, which does not fit either.
  if (v >= 18446744073709551615.0) return 18446744073709551615ULL;
  return (unsigned long long)v;
}
}  // namespace wkx

// Bit operations.
inline unsigned __brev(unsigned x) {
  // Swaps neighbouring bits, then pairs, nibbles, bytes and finally the two 16-bit halves. An
  // input of 1 passes through 2, 8, 0x80 and 0x8000 to 0x80000000.
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}
inline unsigned long long __brevll(unsigned long long x) {
  // Reverses both words and exchanges them: the low word reversed becomes the high one.
  return ((unsigned long long)__brev((unsigned)x) << 32) | __brev((unsigned)(x >> 32));
}
inline int __popc(unsigned x) {
  return __builtin_popcount(x);
}
inline int __popcll(unsigned long long x) {
  return __builtin_popcountll(x);
}
inline int __clz(int x) {
  // __builtin_clz is undefined for 0, so that case is answered separately. Negative input gives 0,
  // as its top bit is set.
  return x == 0 ? 32 : __builtin_clz((unsigned)x);
}
inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll((unsigned long long)x);
}
inline int __ffs(int x) {
  // Positions count from 1 and 0 means that no bit is set: 8 gives 4.
  return __builtin_ffs(x);
}
inline int __ffsll(long long x) {
  return __builtin_ffsll(x);
}
inline int __mulhi(int a, int b) {
  // One operand is widened before multiplying, otherwise the upper 32 bits would be lost. The sign
  // carries through: -1 times 1 gives -1.
  return (int)(((long long)a * b) >> 32);
}
inline unsigned __umulhi(unsigned a, unsigned b) {
  return (unsigned)(((unsigned long long)a * b) >> 32);
}
inline long long __mul64hi(long long a, long long b) {
  return (long long)(((__int128)a * b) >> 64);
}
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return (unsigned long long)(((unsigned __int128)a * b) >> 64);
}
inline int __mul24(int a, int b) {
  // The shift pair sign-extends bit 23 and discards the top byte, so 0x00ffffff counts as -1. The
  // result is the low 32 bits of the product.
  return (int)((long long)((a << 8) >> 8) * (long long)((b << 8) >> 8));
}
inline unsigned __umul24(unsigned a, unsigned b) {
  return (a & 0xffffffu) * (b & 0xffffffu);
}
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
  // Bytes 0 to 3 of v come from x and bytes 4 to 7 from y.
  unsigned long long v = ((unsigned long long)y << 32) | x;
  unsigned r = 0;
  // The low three bits of each of the four selector nibbles pick a byte of v. 0x3210 returns x,
  // 0x7654 returns y and 0x0123 returns x with its bytes reversed.
  for (int i = 0; i < 4; ++i) r |= (unsigned)((v >> (((s >> (4 * i)) & 7) * 8)) & 0xff) << (8 * i);
  return r;
}
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
  unsigned long long v = ((unsigned long long)hi << 32) | lo;
  // Takes the upper word of hi:lo after the shift. With lo = 0x80000000, hi = 1 and shift 1 the
  // result is 3. The shift counts modulo 32, so 0 and 32 both return hi.
  return (unsigned)((v << (shift & 31)) >> 32);
}
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
  unsigned long long v = ((unsigned long long)hi << 32) | lo;
  // Here the lower word is kept, so a shift of 0 returns lo.
  return (unsigned)(v >> (shift & 31));
}

// Reinterpretations.
inline float __int_as_float(int x) {
  return wkx::bit_cast<float>(x);
}
inline float __uint_as_float(unsigned x) {
  return wkx::bit_cast<float>(x);
}
inline int __float_as_int(float x) {
  return wkx::bit_cast<int>(x);
}
inline unsigned __float_as_uint(float x) {
  return wkx::bit_cast<unsigned>(x);
}
inline double __longlong_as_double(long long x) {
  return wkx::bit_cast<double>(x);
}
inline long long __double_as_longlong(double x) {
  return wkx::bit_cast<long long>(x);
}
inline int __double2hiint(double x) {
  return (int)(wkx::bit_cast<unsigned long long>(x) >> 32);
}
inline int __double2loint(double x) {
  return (int)wkx::bit_cast<unsigned long long>(x);
}
inline double __hiloint2double(int hi, int lo) {
  // The unsigned casts stop sign extension: a negative lo would otherwise overwrite the high word
  // with ones.
  return wkx::bit_cast<double>(((unsigned long long)(unsigned)hi << 32) | (unsigned)lo);
}

// Conversions with an explicit rounding mode (rn nearest-even, rz toward zero, ru up, rd down).
#define WKX_CONVERT(from, F, to, T, fn)             \
  inline T __##from##2##to##_rn(F x) {              \
    return wkx::fn(__builtin_nearbyint((double)x)); \
  }                                                 \
  inline T __##from##2##to##_rz(F x) {              \
    return wkx::fn(__builtin_trunc((double)x));     \
  }                                                 \
  inline T __##from##2##to##_ru(F x) {              \
    return wkx::fn(__builtin_ceil((double)x));      \
  }                                                 \
  inline T __##from##2##to##_rd(F x) {              \
    return wkx::fn(__builtin_floor((double)x));     \
  }
// Each use makes the _rn, _rz, _ru and _rd forms. Rounding comes before saturation, and widening
// float to double is exact. -2.5 gives -2, -2, -2 and -3 in that order. The _rn form follows the
// host's current rounding mode, nearest-even by default.
WKX_CONVERT(float, float, int, int, to_int)
WKX_CONVERT(float, float, uint, unsigned, to_uint)
WKX_CONVERT(float, float, ll, long long, to_ll)
WKX_CONVERT(float, float, ull, unsigned long long, to_ull)
WKX_CONVERT(double, double, int, int, to_int)
WKX_CONVERT(double, double, uint, unsigned, to_uint)
WKX_CONVERT(double, double, ll, long long, to_ll)
WKX_CONVERT(double, double, ull, unsigned long long, to_ull)
#undef WKX_CONVERT
inline float __int2float_rn(int x) {
  // Exact up to 2^24 in magnitude; beyond that the cast rounds, so 16777217 becomes 16777216.
  return (float)x;
}
inline float __uint2float_rn(unsigned x) {
  return (float)x;
}
inline float __ll2float_rn(long long x) {
  return (float)x;
}
inline float __ull2float_rn(unsigned long long x) {
  return (float)x;
}
inline double __int2double_rn(int x) {
  return (double)x;
}
inline double __uint2double_rn(unsigned x) {
  return (double)x;
}
// Unlike the 32-bit conversions to double above, this one can round, from 2^53 on.
inline double __ll2double_rn(long long x) {
  return (double)x;
}
inline float __double2float_rn(double x) {
  return (float)x;
}

#endif
