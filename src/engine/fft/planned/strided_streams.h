// Byte addressing of the strided streams that the power-of-two stage kernels read and write.
// Every stream is a base pointer plus a multiple of one stride kept in a register (laundered
// once per iteration), so a kernel with sixteen streams carries a few registers instead of one
// pointer per stream, which would spill.
#pragma once

#include <cstdint>

#include "engine/simd/complex_lanes.h"

namespace wispen::simd {
inline namespace WISPEN_KERNEL_ABI {

// Keeps v in a register as it is at this point: a loop-invariant stride laundered once per
// iteration cannot be turned into one pointer per stream by the compiler.
template <class T>
WISPEN_INLINE void launder(T& v) {
  asm volatile("" : "+r"(v));
}

// Address of stream k = 0..3 of four streams s apart from base, with s and s3 = 3·s in
// registers.
WISPEN_INLINE const char* stream(const char* base, std::int64_t s, std::int64_t s3, int k) {
  return k == 0 ? base : k == 1 ? base + s : k == 2 ? base + 2 * s : base + s3;
}
WISPEN_INLINE char* stream(char* base, std::int64_t s, std::int64_t s3, int k) {
  return k == 0 ? base : k == 1 ? base + s : k == 2 ? base + 2 * s : base + s3;
}

// One vector of W complex values at a byte address.
template <class Real>
WISPEN_INLINE Vec<Real> load_at(const char* p) {
  return load_vec(reinterpret_cast<const Real*>(p));
}
template <class Real>
WISPEN_INLINE void store_at(char* p, Vec<Real> v) {
  store(reinterpret_cast<Real*>(p), v);
}

// Where a stage's streams start for group g from column j0 on, at radix P and span m: the
// inputs at in + g·m + j0, the outputs at out + g·P·m + j0 and both twiddle blocks at j0
// (tw_cplx and tw_dup alike hold two reals per column), as byte addresses.
struct GroupStreams {
  const char* in;
  char* out;
  const char* tw0;
  const char* tw1;
};
template <int P, class Real>
WISPEN_INLINE GroupStreams group_streams(const Real* in, Real* out, const Real* tw0,
                                         const Real* tw1, int g, int m, int j0) {
  const std::int64_t first = static_cast<std::int64_t>(g) * m;
  return {reinterpret_cast<const char*>(in + 2 * (first + j0)),
          reinterpret_cast<char*>(out + 2 * (P * first + j0)),
          reinterpret_cast<const char*>(tw0 + 2 * j0), reinterpret_cast<const char*>(tw1 + 2 * j0)};
}

}  // namespace WISPEN_KERNEL_ABI
}  // namespace wispen::simd
