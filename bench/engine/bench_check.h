// The check every engine benchmark makes before it times a case: our output against the
// reference's output of the same input, so that a call that does no work (or the wrong work)
// is refused instead of timed.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdio>
#include <limits>

namespace wispen::bench {

// max |ours − ref| / max |ref| over count values (complex or real).
template <class A, class B>
double max_relative_error(const A* ours, const B* ref, std::size_t count) {
  double worst = 0, largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    worst = std::max(worst, static_cast<double>(std::abs(ours[i] - ref[i])));
    largest = std::max(largest, static_cast<double>(std::abs(ref[i])));
  }
  if (!std::isfinite(worst)) return std::numeric_limits<double>::infinity();
  return largest > 0 ? worst / largest : worst;
}

// What two correct transforms of length n may differ by: 32·eps·log2(n), far above rounding
// and far below any wrong result.
template <class Real>
double tolerance(long n) {
  return 32 * std::numeric_limits<Real>::epsilon() * std::log2(std::max(2.0, double(n)));
}

// True when the error is within the tolerance; otherwise reports the case as refused.
inline bool agrees(const char* what, long n, double error, double limit) {
  if (error <= limit) return true;
  std::fprintf(stderr, "refused %s n=%ld: output differs from the reference by %.3g (limit %.3g)\n",
               what, n, error, limit);
  return false;
}

}  // namespace wispen::bench
