#pragma once
// Test helpers for the lane-block transforms: random lane blocks and rows, long-double
// reference DFTs (direct and through FFTW's long-double build), and relative error measures.

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace wispen::test {

using cld = std::complex<long double>;

// Sweeps are lighter in the sanitizer build (-O1 with instrumentation).
#ifdef WISPEN_SANITIZER_BUILD
inline constexpr bool kLightSweep = true;
#else
inline constexpr bool kLightSweep = false;
#endif

template <class Real>
std::vector<std::complex<Real>> random_rows(int64_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<std::complex<Real>> v(count);
  for (auto& x : v) x = {Real(dist(gen)), Real(dist(gen))};
  return v;
}

// Direct DFT in long double: sign −1 forward, +1 inverse; no scaling.
inline std::vector<cld> direct_dft(const std::vector<cld>& x, int sign) {
  const int64_t n = x.size();
  const long double two_pi = 6.283185307179586476925286766559L;
  std::vector<cld> y(n);
  for (int64_t k = 0; k < n; ++k) {
    cld s = 0;
    for (int64_t t = 0; t < n; ++t) {
      long double a = sign * two_pi * static_cast<long double>((t * k) % n) / n;
      s += x[t] * cld(std::cos(a), std::sin(a));
    }
    y[k] = s;
  }
  return y;
}

// FFTW long-double transform of one row (unscaled).
inline std::vector<cld> fftw_dft(const std::vector<cld>& x, int sign) {
  const int n = static_cast<int>(x.size());
  std::vector<cld> in(x), out(n);
  fftwl_plan plan = fftwl_plan_dft_1d(n, reinterpret_cast<fftwl_complex*>(in.data()),
                                      reinterpret_cast<fftwl_complex*>(out.data()),
                                      sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
  fftwl_execute(plan);
  fftwl_destroy_plan(plan);
  return out;
}

// FFTW long-double transforms of `rows` contiguous rows of n values (unscaled).
inline std::vector<cld> fftw_dft_rows(const std::vector<cld>& x, int rows, int n, int sign) {
  std::vector<cld> in(x), out(x.size());
  fftwl_plan plan =
      fftwl_plan_many_dft(1, &n, rows, reinterpret_cast<fftwl_complex*>(in.data()), nullptr, 1, n,
                          reinterpret_cast<fftwl_complex*>(out.data()), nullptr, 1, n,
                          sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
  fftwl_execute(plan);
  fftwl_destroy_plan(plan);
  return out;
}

template <class Real>
std::vector<cld> widen(const std::complex<Real>* p, int64_t n) {
  std::vector<cld> v(n);
  for (int64_t i = 0; i < n; ++i) v[i] = cld(p[i].real(), p[i].imag());
  return v;
}

// max |got − want| / max |want| (absolute when want is all zero).
template <class Real>
double relative_error(const std::complex<Real>* got, const std::vector<cld>& want) {
  long double err = 0, mag = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    cld g(got[i].real(), got[i].imag());
    err = std::max(err, std::norm(g - want[i]));
    mag = std::max(mag, std::norm(want[i]));
  }
  return static_cast<double>(std::sqrt(mag > 0 ? err / mag : err));
}

// Tolerance of a transform of length n in a precision: 1e-12 (double) and 5e-5 (float).
template <class Real>
constexpr double tolerance() {
  return sizeof(Real) == 8 ? 1e-12 : 5e-5;
}

// Twiddle table exp(−2πik/n) in double, as the engine's table holds it.
inline std::vector<std::complex<double>> reference_twiddles(int n) {
  std::vector<std::complex<double>> w(n);
  for (int k = 0; k < n; ++k) {
    double a = (k * -6.283185307179586) / n;
    w[k] = {std::cos(a), std::sin(a)};
  }
  return w;
}

// A lane block of n positions: lane j of position t at re[t·L + j].
template <class Real>
struct LaneBlock {
  static constexpr int kLanes = sizeof(Real) == 8 ? 8 : 16;
  std::vector<Real> re, im;
  explicit LaneBlock(int64_t n) : re(n * kLanes), im(n * kLanes) {}
  static LaneBlock random(int64_t n, uint32_t seed) {
    LaneBlock b(n);
    auto v = random_rows<Real>(n * kLanes, seed);
    for (int64_t i = 0; i < n * kLanes; ++i) b.re[i] = v[i].real(), b.im[i] = v[i].imag();
    return b;
  }
  std::vector<cld> lane(int j) const {
    const int64_t n = re.size() / kLanes;
    std::vector<cld> v(n);
    for (int64_t t = 0; t < n; ++t) v[t] = cld(re[t * kLanes + j], im[t * kLanes + j]);
    return v;
  }
  std::vector<std::complex<Real>> lane_values(int j) const {
    const int64_t n = re.size() / kLanes;
    std::vector<std::complex<Real>> v(n);
    for (int64_t t = 0; t < n; ++t) v[t] = {re[t * kLanes + j], im[t * kLanes + j]};
    return v;
  }
};

// The stage formula: dst[g·p·m + q·m + j] = Σ_r x[u + r·n/p]·w(r·j·n/(p·m))·exp(σ2πi·qr/p),
// with optional gather and pre-factors as the radix-16 kernel defines them.
inline std::vector<cld> reference_stage(const std::vector<cld>& x, int p, int m, bool inverse,
                                        const std::vector<cld>* pre = nullptr,
                                        const int* gather = nullptr) {
  const int n = static_cast<int>(x.size());
  const long double two_pi = 6.283185307179586476925286766559L;
  const long double sigma = inverse ? 1 : -1;
  std::vector<cld> y(n);
  for (int u = 0; u < n / p; ++u) {
    int g = u / m, j = u % m;
    for (int q = 0; q < p; ++q) {
      cld s = 0;
      for (int r = 0; r < p; ++r) {
        cld v = x[u + (gather ? gather[r] : r) * (n / p)];
        if (pre) v *= (*pre)[r];
        long double tw = sigma * two_pi * static_cast<long double>(r * j) / (p * m);
        long double a = sigma * two_pi * static_cast<long double>((q * r) % p) / p;
        s += v * cld(std::cos(tw), std::sin(tw)) * cld(std::cos(a), std::sin(a));
      }
      y[g * p * m + q * m + j] = s;
    }
  }
  return y;
}

}  // namespace wispen::test
