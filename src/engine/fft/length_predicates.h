// The small pure functions on a transform length from which the FFT engine chooses its path:
// the planned fast-length transform, the generic mixed-radix transform (with Rader's algorithm
// for suitable primes) or Bluestein's algorithm. No state, no allocation, no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace wispen {

// The prime factors of the planned transform's lengths, ascending. The plan builder factors a
// length over them, the predicates below test against them, and the planned transform has a
// first pass and a twiddled stage kernel for each odd one.
inline constexpr std::int32_t kFastPrimes[] = {2, 3, 5, 7, 11, 13};
inline constexpr std::int32_t kLargestFastPrime = kFastPrimes[std::size(kFastPrimes) - 1];
inline constexpr int kOddFastPrimes = static_cast<int>(std::size(kFastPrimes)) - 1;

// Position of p among the odd entries of kFastPrimes (0 for 3); -1 when p is not one of them.
constexpr int odd_fast_prime_slot(int p) {
  for (std::size_t i = 1; i < std::size(kFastPrimes); ++i) {
    if (kFastPrimes[i] == p) return static_cast<int>(i) - 1;
  }
  return -1;
}

// Largest prime factor of n; 1 for n < 2.
std::int32_t largest_prime_factor(std::int32_t n);

// True for primes n >= 17 whose n - 1 has no prime factor above kLargestFastPrime (Rader's
// algorithm then runs its cyclic convolution on a fast length).
bool use_rader(std::int32_t n);

// True when a batch of rows of length n is better transformed with Bluestein's algorithm:
// always for a largest prime factor above 6·log2(2n), never for one up to kLargestFastPrime, and in
// between only for small batches (double: up to 2 rows below n = 128, up to 4 from 128 on).
// The float row limits are 4 and 8. Instantiated for double and float.
template <class Real>
bool use_bluestein(std::int32_t n, std::int64_t rows);
inline bool use_bluestein_f64(std::int32_t n, std::int64_t rows) {
  return use_bluestein<double>(n, rows);
}
inline bool use_bluestein_f32(std::int32_t n, std::int64_t rows) {
  return use_bluestein<float>(n, rows);
}

// True when n >= 16, n is even or at least 512, and every prime factor of n is in
// kFastPrimes: the lengths of the planned transform.
bool is_fast_length(std::int32_t n);

}  // namespace wispen
