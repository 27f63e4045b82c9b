// Radix planning and shared-memory budgets of the GPU FFT kernels: in which order the radix
// passes of an n-point FFT run, which leftover prime needs Rader's algorithm and what that costs
// in shared memory, how many shared bytes an FFT takes per precision, when an FFT must be split
// into two passes (four-step), how a length splits into a per-thread factor and small radices,
// and the padded row strides of the register kernels. Pure integer functions; the two radix
// candidate lists are the only state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/modes/precision.h"

namespace wispen {

// The radices of an n-point FFT, first pass first; their product is n (empty for n = 1). A
// leftover prime above 13 (at most one, always last) is transformed with Rader's algorithm.
using RadixList = std::vector<int>;

// Bytes of one complex element: 4 for half (two 16-bit parts), 8 for float, 16 for double.
constexpr int complex_elem_bytes(Precision prec) {
  return prec == Precision::kHalf ? 4 : prec == Precision::kDouble ? 16 : 8;
}
// Bytes of one real element: half the complex size.
constexpr int real_elem_bytes(Precision prec) {
  return complex_elem_bytes(prec) / 2;
}

// 16, 13, 11, 9, 8, 7, 5, 4, 3, 2; with allow25, 25 first.
const std::vector<int>& fft_radix_candidates(bool allow25);

// Radices 2^k, each at most 16, larger first, whose exponents add up to `bits` (empty for
// bits <= 0).
RadixList pow2_radix_split(int bits);

// The greedy radix list of n; `leftover` receives the factor no candidate divides (1 when none).
// n < 1 is a caller's bug and throws std::logic_error.
RadixList factorize_fft_radices(int n, bool allow25, int& leftover);

// Prime factors of n: sevens, fives, threes, twos, then larger primes ascending; `leftover`
// receives the last prime left by trial division (1 when none). n < 1 throws std::logic_error.
std::vector<int> prime_factorize(int n, int& leftover);

// Extra complex shared elements of the Rader stage of an n-point FFT: (n/p)(p + 1) for its
// Rader prime p, 0 when there is none; INT_MAX when the count passes the int range.
int rader_scratch_elems(int n);

// The Rader prime of n (a prime above 13 in its radix list), or 0.
int largest_rader_prime(int n);

// Shared bytes of an n-point FFT: its elements plus the Rader scratch; INT_MAX when the count
// passes the int range (no budget holds it).
int fft_smem_bytes(int n, Precision prec);

// (n1, n2) with n1 the largest divisor of n not above sqrt(n) whose two sub-transforms both fit
// `budget`; (0, 0) when n <= 3, when the whole FFT fits, or when no split fits.
std::pair<int, int> four_step_split(int n, Precision prec, unsigned budget);

// Whether an n-point FFT fits a budget; holds references to the caller's precision and budget.
struct fft_fits_smem {  // NOLINT: named as the callers know it
  const Precision& prec;
  const unsigned& budget;
  bool operator()(int n) const;
};

// Looks for a per-thread factor e in [lo, min(n, hi)], largest first, such that n/e is a
// product of factors f (2 <= f <= min(e, 16)) each dividing e. On success sets e and
// `sequence` = (e, f1, f2, ...); otherwise leaves both untouched.
bool find_split_with_small_radices(int n, int lo, int hi, int& e, std::vector<int>& sequence);

// Exchange-row stride of the register real-FFT kernels: n elements with one pad slot per e,
// plus 32; raised to 2n unless keep_compact; rounded up to even.
int exchange_row_stride(int n, int e, bool keep_compact);

// Exchange-row stride of the register complex-FFT kernels: the padded stride above (split), or
// len with one pad slot per 16 elements.
int exchange_or_padded_stride(int n, int len, int e, bool split);

// The stride of each stage: 1, r0, r0*r1, ...
std::vector<int> radix_prefix_products(const RadixList& radices);

}  // namespace wispen
