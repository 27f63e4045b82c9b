// The periodic Hann window of the framed kernel tests' host references.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace wispen::test {

// w[p] = 0.5 - 0.5 cos(2 pi p / n), p = 0 .. n - 1.
inline std::vector<double> hann(int n) {
  std::vector<double> w(static_cast<std::size_t>(n));
  for (int p = 0; p < n; ++p)
    w[static_cast<std::size_t>(p)] = 0.5 - 0.5 * std::cos(2 * M_PI * p / n);
  return w;
}

}  // namespace wispen::test
