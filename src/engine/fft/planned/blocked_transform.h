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

// The factors and twiddles of one length and direction. The twiddle of column j2 = q·B + r
// (B the columns of a block) and output k1 is exp(σ2πi·j2·k1/n) = coarse(q, k1) · fine(r, k1),
// so a block reads one coarse row and the small fine table instead of a table of n values.
// Both tables hold complex doubles (re, im interleaved), formed from the exact exponent mod n.
template <class Real>
struct BlockedPlan {
  std::int32_t n1 = 0;           // points of the first transforms (the longer factor)
  std::int32_t n2 = 0;           // points of the second transforms
  AlignedVector<double> coarse;  // row q, entry k1: exp(σ2πi·q·B·k1/n), q < ceil(n2 / B)
  AlignedVector<double> fine;    // row r, entry k1: exp(σ2πi·r·k1/n), r < B
};

// The factor n1 of a fast length n: its smallest divisor not below √n (against the other
// order, 1.3 times faster at 2^19, where the factors differ).
std::int32_t blocked_first_factor(std::int32_t n);

// Whether a row of the fast length n is run by the blocked transform: rows from a length on
// where it measured faster than the planned transform of the whole row, which depends on the
// processor's level-2 cache (common/os/cpu_caches.h); the second form for one whose level 2
// holds level2_bytes per core (0: unknown).
template <class Real>
bool use_blocked_transform(std::int32_t n);
template <class Real>
bool use_blocked_transform(std::int32_t n, std::int64_t level2_bytes);

// The cached plan of n in one direction; valid as table_cache.h describes.
template <class Real>
const BlockedPlan<Real>* blocked_plan(std::int32_t n, bool inverse);

// out = scale · DFT(in) (σ = −1 forward, +1 inverse, as fft_execute) of one row of the fast
// length n ≥ 4 whose smaller factor n / n1 is at least 2. in and out are separate rows that do not
// overlap; in is only read. The column blocks run on the worker pool (inline when called from
// inside a task). Instantiated for double and float.
template <class Real>
void blocked_transform(const std::complex<Real>* in, std::complex<Real>* out, std::int32_t n,
                       bool inverse, Real scale);

}  // namespace wispen
