// Trial-division factor tests behind the engine's path choice.
#include "engine/fft/length_predicates.h"

#include <bit>
#include <cmath>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace wispen {
namespace {

// rest with every factor p divided out.
template <std::int32_t p>
std::int32_t without_factor(std::int32_t rest) {
  while (rest % p == 0) rest /= p;
  return rest;
}

// rest with every odd prime of kFastPrimes divided out (I + 1 skips the 2).
template <std::size_t... I>
std::int32_t without_odd_fast_primes(std::int32_t rest, std::index_sequence<I...>) {
  ((rest = without_factor<kFastPrimes[I + 1]>(rest)), ...);
  return rest;
}

bool bluestein_pays(std::int32_t n, std::int64_t rows, std::int64_t small_limit,
                    std::int64_t large_limit) {
  const std::int32_t p = largest_prime_factor(n);
  if (static_cast<double>(p) > 6.0 * std::log2(2.0 * n)) return true;
  if (p <= kLargestFastPrime) return false;
  return rows <= (n < 128 ? small_limit : large_limit);
}

}  // namespace

std::int32_t largest_prime_factor(std::int32_t n) {
  if (n < 4) return n > 1 ? n : 1;
  std::int64_t rest = n;
  std::int64_t last = 1;
  for (std::int64_t d = 2; d * d <= rest; ++d) {
    if (rest % d == 0) {
      last = d;
      while (rest % d == 0) rest /= d;
    }
  }
  return static_cast<std::int32_t>(rest > 1 ? rest : last);
}

bool use_rader(std::int32_t n) {
  return n >= 17 && largest_prime_factor(n) == n &&
         largest_prime_factor(n - 1) <= kLargestFastPrime;
}

template <class Real>
bool use_bluestein(std::int32_t n, std::int64_t rows) {
  return std::is_same_v<Real, double> ? bluestein_pays(n, rows, 2, 4)
                                      : bluestein_pays(n, rows, 4, 8);
}
template bool use_bluestein<double>(std::int32_t, std::int64_t);
template bool use_bluestein<float>(std::int32_t, std::int64_t);

bool is_fast_length(std::int32_t n) {
  if (n < 16) return false;
  if (n < 512 && n % 2 == 1) return false;
  // Batch front ends ask this on every call: twos go in one shift, and each odd prime is a
  // compile-time divisor, so that no step is a hardware division.
  const std::int32_t rest =
      without_odd_fast_primes(n >> std::countr_zero(static_cast<std::uint32_t>(n)),
                              std::make_index_sequence<std::size(kFastPrimes) - 1>{});
  return rest == 1;
}

}  // namespace wispen
