// Trial-division factor tests behind the engine's path choice.
#include "engine/fft/length_predicates.h"

#include <bit>
#include <cmath>
#include <initializer_list>
#include <type_traits>

namespace wispen {
namespace {

// The row count matters only between the two prime tests. In double, n = 41 returns true at once,
// since 41 > 6·log2(82) ≈ 38.2, while n = 17 stays below its bound of about 30.5 and needs at most
// 2 rows.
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
  // 64-bit values keep d·d from overflowing for n near the int32 limit.
  std::int64_t rest = n;
  std::int64_t last = 1;
  for (std::int64_t d = 2; d * d <= rest; ++d) {
    if (rest % d == 0) {
      last = d;
      while (rest % d == 0) rest /= d;
    }
  }
  // Divisors are found in ascending order, so a remainder above 1 is a prime larger than last. 44
  // leaves 11; 36 leaves 1 and returns last = 3.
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
  // This also keeps zero and negative n from the shift and the division loops below.
  if (n < 16) return false;
  if (n < 512 && n % 2 == 1) return false;
  // Twos go in one shift: batch front ends ask this on every call, and most lengths are mostly
  // twos.
  std::int32_t rest = n >> std::countr_zero(static_cast<std::uint32_t>(n));
  for (std::int32_t p : kFastPrimes) {
    if (p == 2) continue;
    while (rest % p == 0) rest /= p;
  }
  return rest == 1;
}

}  // namespace wispen
