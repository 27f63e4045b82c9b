// Helpers of the real-FFT tests: reproducible real rows that float represents exactly (so one
// data set feeds both precisions), FFTW's long-double real transform as the reference, and
// error measures relative to the largest reference value of a row.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace wispen::rfft_test {

using ld = long double;
using cld = std::complex<long double>;

// count values in [-1, 1).
inline std::vector<float> random_reals(std::int64_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(count));
  for (float& x : v) x = dist(gen);
  return v;
}

template <class Real, class From>
std::vector<Real> as(const std::vector<From>& v) {
  return std::vector<Real>(v.begin(), v.end());
}

// Bins 0..n/2 of each of `rows` real rows of n values, in long double.
inline std::vector<cld> reference_rfft(const std::vector<float>& x, std::int64_t rows, int n) {
  const int bins = n / 2 + 1;
  std::vector<ld> in(static_cast<std::size_t>(n));
  std::vector<cld> row(static_cast<std::size_t>(bins)), out;
  out.reserve(static_cast<std::size_t>(rows * bins));
  fftwl_plan plan = fftwl_plan_dft_r2c_1d(
      n, in.data(), reinterpret_cast<fftwl_complex*>(row.data()), FFTW_ESTIMATE);
  for (std::int64_t r = 0; r < rows; ++r) {
    std::copy(x.begin() + r * n, x.begin() + (r + 1) * n, in.begin());
    fftwl_execute(plan);
    out.insert(out.end(), row.begin(), row.end());
  }
  fftwl_destroy_plan(plan);
  return out;
}

// max |ours − ref| / max |ref| over `count` values.
template <class Complex>
double complex_error(const Complex* ours, const cld* ref, std::int64_t count) {
  ld worst = 0, largest = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const cld v{ours[i].real(), ours[i].imag()};
    worst = std::max(worst, std::abs(v - ref[i]));
    largest = std::max(largest, std::abs(ref[i]));
  }
  return static_cast<double>(largest > 0 ? worst / largest : worst);
}

// The same for real values against real references.
template <class Real, class Ref>
double real_error(const Real* ours, const Ref* ref, std::int64_t count) {
  ld worst = 0, largest = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    worst = std::max(worst, std::fabs(static_cast<ld>(ours[i]) - static_cast<ld>(ref[i])));
    largest = std::max(largest, std::fabs(static_cast<ld>(ref[i])));
  }
  return static_cast<double>(largest > 0 ? worst / largest : worst);
}

// Largest relative error allowed for a real transform in a precision.
template <class Real>
constexpr double tolerance() {
  return sizeof(Real) == 8 ? 1e-12 : 5e-5;
}

}  // namespace wispen::rfft_test
