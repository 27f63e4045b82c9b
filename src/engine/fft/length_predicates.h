// The small pure functions on a transform length from which the FFT engine chooses its path:
// the planned fast-length transform, the generic mixed-radix transform (with Rader's algorithm
// for suitable primes) or Bluestein's algorithm. No state, no allocation, no exceptions.
#pragma once

#include <cstdint>

namespace wispen {

// Largest prime factor of n; 1 for n < 2.
std::int32_t largest_prime_factor(std::int32_t n);

// True for primes n >= 17 whose n - 1 has no prime factor above 13 (Rader's algorithm then
// runs its cyclic convolution on a fast length).
bool use_rader(std::int32_t n);

// True when a batch of rows of length n is better transformed with Bluestein's algorithm:
// always for a largest prime factor above 6·log2(2n), never for one up to 13, and in between
// only for small batches (double: up to 2 rows below n = 128, up to 4 from 128 on).
bool use_bluestein_f64(std::int32_t n, std::int64_t rows);
// The same with the float row limits (4 and 8).
bool use_bluestein_f32(std::int32_t n, std::int64_t rows);

// True when n >= 16, n is even or at least 512, and every prime factor of n is in
// {2, 3, 5, 7, 11, 13}: the lengths of the planned transform.
bool is_fast_length(std::int32_t n);

}  // namespace wispen
