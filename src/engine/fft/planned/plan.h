// Plans of the planned fast-length transform: for a length n whose prime factors are all in
// {2, 3, 5, 7, 11, 13} and one direction, the radix list of the Stockham schedule and every
// stage's twiddles and roots of unity, laid out for the 256-bit kernels. Plans are built once
// per (n, direction, precision) into a process-wide cache and never change afterwards, so any
// thread may read them without locking.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/aligned_vector.h"

namespace wispen {

// The radix list of a fast length n: powers of two first (4s, with a leading 8 for an odd
// exponent of at least 5, or 4, 2 for 2^3), then the odd primes ascending; for odd n and twice
// odd n the list is reordered to start with a pair of equal radices or with the largest prime.
// Prime factors outside {2, 3, 5, 7, 11, 13} are silently left out.
std::vector<int> plan_radices(int n);

// Tables of one fast length and direction. Stage s has radix radices[s] and span m_s, the
// product of the earlier radices; every table angle carries the direction's sign.
template <class Real>
struct FftPlan {
  std::vector<std::int32_t> radices;         // radix of each stage
  std::vector<std::int64_t> tw_dup_offsets;  // start of each stage's block in tw_dup (reals)
  // Stages s >= 1: for j = 1..p-1, m pairs (cos, cos) then m pairs (sin, sin) of the twiddles
  // exp(±2πi·j·k/(p·m)), k = 0..m-1.
  AlignedVector<Real> tw_dup;
  std::vector<std::int64_t> tw_cplx_offsets;  // start of each stage's block in tw_cplx (reals)
  // Stages s >= 1 of radix 2 or 4: for j = 1..p-1, the m interleaved twiddles (cos, sin).
  AlignedVector<Real> tw_cplx;
  std::vector<Real> root_cos;              // per stage, cos of the p-th roots of unity
  std::vector<Real> root_sin;              // per stage, sin of the same (direction's sign)
  std::vector<std::int64_t> root_offsets;  // start of each stage's roots
};

// The cached plan of fast length n in one direction (forward when inverse is false). The
// returned plan stays unchanged, and valid while it is held as table_cache.h describes (the
// calling thread's last few lookups of this cache, or a TablePins list).
const FftPlan<double>* fft_plan_f64(int n, bool inverse);
const FftPlan<float>* fft_plan_f32(int n, bool inverse);

// Builds a plan without caching it (the caches call this; tests compare against it).
template <class Real>
FftPlan<Real> build_fft_plan(int n, bool inverse);

}  // namespace wispen
