// The cache-blocked transform of one long fast-length row: n = n1·n2 with both factors near √n,
// run as n2 transforms of n1 points on the columns of the row read as an n1 × n2 matrix, a
// twiddle multiplication by exp(∓2πi·j2·k1/n), and n1 transforms of n2 points. Each set of
// short transforms works on blocks of a few neighbouring columns gathered into a thread's
// scratch, so every pass over the row touches whole cache lines and the short transforms run
// inside L2, where the planned transform of the whole row streams it through memory once per
// step. The column blocks are the pool's tasks, so one row runs on all threads; the blocks are
// fixed by n alone, so the result does not depend on the thread count.
#pragma once

#include <complex>
#include <cstdint>

#include "engine/base/aligned_vector.h"

namespace wispen {

// The factors and twiddles of one length and direction. twiddles holds n complex values
// (re, im interleaved) in the order the first pass writes its output: entry j2·n1 + k1 is
// exp(∓2πi·j2·k1/n), formed in double from (j2·k1 mod n) and rounded once.
template <class Real>
struct BlockedPlan {
  std::int32_t n1 = 0;  // points of the first transforms (the shorter factor)
  std::int32_t n2 = 0;  // points of the second transforms
  AlignedVector<Real> twiddles;
};

// The factor n1 of a fast length n: its largest divisor not above √n.
std::int32_t blocked_first_factor(std::int32_t n);

// Whether a row of the fast length n is run by the blocked transform: rows from a length on
// where it measured faster than the planned transform of the whole row.
template <class Real>
bool use_blocked_transform(std::int32_t n);

// The cached plan of n in one direction; valid as table_cache.h describes.
template <class Real>
const BlockedPlan<Real>* blocked_plan(std::int32_t n, bool inverse);

// out = scale · DFT(in) (σ = −1 forward, +1 inverse, as fft_execute) of one row of the fast
// length n ≥ 4 whose smaller factor n1 is at least 2. in and out are separate rows that do not
// overlap; in is only read. The column blocks run on the worker pool (inline when called from
// inside a task). Instantiated for double and float.
template <class Real>
void blocked_transform(const std::complex<Real>* in, std::complex<Real>* out, std::int32_t n,
                       bool inverse, Real scale);

}  // namespace wispen
