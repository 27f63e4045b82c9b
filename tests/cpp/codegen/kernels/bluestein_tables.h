// The Bluestein tables the drivers will pass, made on the host from their formulas: the chirp
// bch[k] = exp(sigma*i*pi*(k^2 mod 2n)/n), sigma = -1 forward and +1 inverse, and the filter
// spectrum, the unnormalised length-M DFT (through the CPU engine) of b[j] = conj(bch[j]) for
// 0 <= j < n, b[M - j] = b[j] for 0 < j < n, zero elsewhere.
#pragma once

#include <cmath>
#include <complex>
#include <vector>

#include "engine/fft/batch.h"

namespace wispen::test {

inline std::vector<std::complex<double>> bluestein_chirp(int n, bool inverse) {
  std::vector<std::complex<double>> c(static_cast<std::size_t>(n));
  const double sigma = inverse ? 1.0 : -1.0;
  for (int k = 0; k < n; ++k) {
    const long long q = (static_cast<long long>(k) * k) % (2LL * n);
    const double a = sigma * M_PI * static_cast<double>(q) / n;
    c[static_cast<std::size_t>(k)] = {std::cos(a), std::sin(a)};
  }
  return c;
}

inline std::vector<std::complex<double>> bluestein_filter(int n, int M, bool inverse) {
  const std::vector<std::complex<double>> c = bluestein_chirp(n, inverse);
  std::vector<std::complex<double>> b(static_cast<std::size_t>(M)), f(b.size());
  for (int j = 0; j < n; ++j) {
    b[static_cast<std::size_t>(j)] = std::conj(c[static_cast<std::size_t>(j)]);
    if (j > 0) b[static_cast<std::size_t>(M - j)] = b[static_cast<std::size_t>(j)];
  }
  fft_batch_f64(b.data(), f.data(), 1, M, false);
  return f;
}

}  // namespace wispen::test
