// Device atomics. Blocks run in parallel on OS threads, so these are real atomic operations;
// like the GPU's they are relaxed and return the old value. Floating additions and the min/max
// forms are compare-and-swap loops on the bit pattern.
#ifndef WISPEN_KERNEL_EXEC_WKX_ATOMIC_H
#define WISPEN_KERNEL_EXEC_WKX_ATOMIC_H

namespace wkx {
// Replaces *p by op(*p) in one atomic step and returns the value it replaced. Under contention op
// runs again for each attempt, so it must depend only on its argument and have no side effects.
template <class T, class Op>
inline T atomic_update(T* p, Op op) {
  T old = __atomic_load_n(p, __ATOMIC_RELAXED);
  // A failed exchange stores the current value in `old`, so the next pass computes from fresh data
  // without another load. The weak form (true) may also fail for no reason, which costs only one
  // more pass.
  while (!__atomic_compare_exchange_n(p, &old, op(old), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
// Bits must be an unsigned integer of the same size as F, since the exchange works on integers.
template <class F, class Bits>
inline F atomic_float_add(F* p, F v) {
  Bits* bits = reinterpret_cast<Bits*>(p);
  // Comparing bit patterns and not float values lets the loop finish when *p holds a NaN, which
  // never equals itself. Adding 0.5f to 1.5f swaps 0x3FC00000 for 0x40000000 and returns 1.5f.
  Bits old = atomic_update(bits, [v](Bits b) { return bit_cast<Bits>(bit_cast<F>(b) + v); });
  return bit_cast<F>(old);
}
}  // namespace wkx

// Defines one overload set per integer type. Min and max keep the old value on a tie. In atomicCAS
// the builtin writes the value it found into `expected` when the comparison fails, and on success
// `expected` already equals it, so returning it gives the old value both ways. The strong form
// (false) is needed there: after a spurious failure the returned value would equal the caller's
// and look like a success.
#define WKX_ATOMIC_INTEGER(T)                                                                      \
  inline T atomicAdd(T* p, T v) {                                                                  \
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);                                             \
  }                                                                                                \
  inline T atomicExch(T* p, T v) {                                                                 \
    return __atomic_exchange_n(p, v, __ATOMIC_RELAXED);                                            \
  }                                                                                                \
  inline T atomicAnd(T* p, T v) {                                                                  \
    return __atomic_fetch_and(p, v, __ATOMIC_RELAXED);                                             \
  }                                                                                                \
  inline T atomicOr(T* p, T v) {                                                                   \
    return __atomic_fetch_or(p, v, __ATOMIC_RELAXED);                                              \
  }                                                                                                \
  inline T atomicXor(T* p, T v) {                                                                  \
    return __atomic_fetch_xor(p, v, __ATOMIC_RELAXED);                                             \
  }                                                                                                \
  inline T atomicMin(T* p, T v) {                                                                  \
    return wkx::atomic_update(p, [v](T o) { return v < o ? v : o; });                              \
  }                                                                                                \
  inline T atomicMax(T* p, T v) {                                                                  \
    return wkx::atomic_update(p, [v](T o) { return o < v ? v : o; });                              \
  }                                                                                                \
  inline T atomicCAS(T* p, T expected, T desired) {                                                \
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
    return expected;                                                                               \
  }
WKX_ATOMIC_INTEGER(int)
WKX_ATOMIC_INTEGER(unsigned)
WKX_ATOMIC_INTEGER(long long)
WKX_ATOMIC_INTEGER(unsigned long long)
#undef WKX_ATOMIC_INTEGER

inline int atomicSub(int* p, int v) {
  return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED);
}
// Wraps below zero: taking 1 from 0 stores 4294967295 and returns 0.
inline unsigned atomicSub(unsigned* p, unsigned v) {
  return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED);
}
inline unsigned atomicInc(unsigned* p, unsigned limit) {
  // Counts up to and including the limit, then restarts: with limit 3 the stored values run 1, 2,
  // 3, 0. A value already above the limit also goes to 0, and o + 1 cannot overflow because o is
  // below the limit.
  return wkx::atomic_update(p, [limit](unsigned o) { return o >= limit ? 0u : o + 1; });
}
inline unsigned atomicDec(unsigned* p, unsigned limit) {
  // The mirror of atomicInc: with limit 3 the values run 3, 2, 1, 0, 3. A value above the limit,
  // say 7, is pulled back to 3, and testing for 0 first avoids the unsigned wrap.
  return wkx::atomic_update(p,
                            [limit](unsigned o) { return (o == 0 || o > limit) ? limit : o - 1; });
}
inline unsigned short atomicCAS(unsigned short* p, unsigned short expected,
                                unsigned short desired) {
  // Strong for the same reason as in the macro's atomicCAS; this 16-bit type gets no other
  // operation here.
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return expected;
}
// The sum is rounded at each addition, so the total of many threads can depend on the order in
// which they arrive.
inline float atomicAdd(float* p, float v) {
  return wkx::atomic_float_add<float, unsigned>(p, v);
}
inline double atomicAdd(double* p, double v) {
  return wkx::atomic_float_add<double, unsigned long long>(p, v);
}
inline float atomicExch(float* p, float v) {
  // Needs no loop, since the new value does not depend on the old one. The bits are moved
  // unchanged, so a NaN's payload or the sign of a zero survives.
  return wkx::bit_cast<float>(__atomic_exchange_n(reinterpret_cast<unsigned*>(p),
                                                  wkx::bit_cast<unsigned>(v), __ATOMIC_RELAXED));
}

#endif
