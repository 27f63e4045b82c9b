// Helpers of the transform tests: reproducible inputs, the long-double reference transform
// (FFTW's long-double build) and the error measure relative to the reference's largest value.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace wispen::testing {

using LComplex = std::complex<long double>;

// The sweeps over every fast length of the planned transform end here (lighter in the sanitizer
// builds).
#ifdef WISPEN_SANITIZER_BUILD
inline constexpr int kFastLengthSweepEnd = 2500;
#else
inline constexpr int kFastLengthSweepEnd = 20000;
#endif

// n values in [-1, 1) that float represents exactly, so one row feeds both precisions.
inline std::vector<LComplex> random_row(int n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<LComplex> row(n);
  for (auto& v : row) {
    const float re = dist(gen), im = dist(gen);
    v = {re, im};
  }
  return row;
}

template <class Real>
std::vector<std::complex<Real>> to_precision(const std::vector<LComplex>& x) {
  std::vector<std::complex<Real>> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    out[i] = {static_cast<Real>(x[i].real()), static_cast<Real>(x[i].imag())};
  }
  return out;
}

// Unnormalised DFT with exp(-2πi·jk/n) (forward) or exp(+2πi·jk/n) (inverse), in long double.
inline std::vector<LComplex> reference_dft(const std::vector<LComplex>& x, bool inverse) {
  const int n = static_cast<int>(x.size());
  std::vector<LComplex> in = x, out(x.size());
  fftwl_plan plan = fftwl_plan_dft_1d(n, reinterpret_cast<fftwl_complex*>(in.data()),
                                      reinterpret_cast<fftwl_complex*>(out.data()),
                                      inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
  fftwl_execute(plan);
  fftwl_destroy_plan(plan);
  return out;
}

// max |ours − ref| / max |ref|.
template <class Real>
double relative_error(const std::complex<Real>* ours, const std::vector<LComplex>& ref) {
  long double worst = 0, largest = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const LComplex v{ours[i].real(), ours[i].imag()};
    worst = std::max(worst, std::abs(v - ref[i]));
    largest = std::max(largest, std::abs(ref[i]));
  }
  return static_cast<double>(largest > 0 ? worst / largest : worst);
}

template <class Real>
constexpr double tolerance() {
  return sizeof(Real) == 8 ? 1e-13 : 1e-5;
}

}  // namespace wispen::testing
