#pragma once
// Direct DFTs of tiny lengths, one row at a time: each output is a dot product of the row with a
// table of roots (built once per length, the angle index jk reduced mod n exactly). For these
// lengths the O(n²) sums are cheaper than any factored transform with its lane transposes and
// per-call set-up, and they need neither lanes nor scratch, so a single row costs little more
// than its loads and stores. The kernels are instantiated per length, so the sums unroll into
// registers.
//
// Complex rows: n below 16 and odd n up to kDirectComplexMax. Real rows: n below 16 and even n
// below 32.

#include <complex>
#include <cstdint>

namespace wispen {

inline constexpr int kDirectComplexMax = 31;
inline constexpr int kDirectRealMax = 31;

// True when the direct kernels serve a complex (real) row of length n.
inline bool has_direct_complex_kernel(std::int32_t n) {
  return n >= 1 && (n < 16 || (n % 2 == 1 && n <= kDirectComplexMax));
}
// Odd lengths below 16 and even lengths below 32 (whose half length has no planned transform).
inline bool is_direct_real_length(std::int32_t n) {
  return n >= 1 && (n < 16 || (n % 2 == 0 && n < 32));
}

// Rows [0, rows) of n complex values: out row r = DFT of in row r, forward (unscaled) or
// inverse times scale. in and out may be the same array.
template <class Real>
void direct_dft_rows(const std::complex<Real>* in, std::complex<Real>* out, std::int64_t rows,
                     int n, bool inverse, Real scale);
inline void direct_dft_rows_f64(const std::complex<double>* in, std::complex<double>* out,
                                std::int64_t rows, int n, bool inverse, double scale) {
  direct_dft_rows<double>(in, out, rows, n, inverse, scale);
}
inline void direct_dft_rows_f32(const std::complex<float>* in, std::complex<float>* out,
                                std::int64_t rows, int n, bool inverse, float scale) {
  direct_dft_rows<float>(in, out, rows, n, inverse, scale);
}

// Rows of n reals to rows of n/2 + 1 bins.
template <class Real>
void direct_rfft_rows(const Real* in, std::complex<Real>* out, std::int64_t rows, int n);
inline void direct_rfft_rows_f64(const double* in, std::complex<double>* out, std::int64_t rows,
                                 int n) {
  direct_rfft_rows<double>(in, out, rows, n);
}
inline void direct_rfft_rows_f32(const float* in, std::complex<float>* out, std::int64_t rows,
                                 int n) {
  direct_rfft_rows<float>(in, out, rows, n);
}

// Rows of n/2 + 1 bins to rows of n reals, scaled by 1/n; the imaginary parts of bin 0 and, for
// even n, of bin n/2 are not read.
template <class Real>
void direct_irfft_rows(const std::complex<Real>* in, Real* out, std::int64_t rows, int n);
inline void direct_irfft_rows_f64(const std::complex<double>* in, double* out, std::int64_t rows,
                                  int n) {
  direct_irfft_rows<double>(in, out, rows, n);
}
inline void direct_irfft_rows_f32(const std::complex<float>* in, float* out, std::int64_t rows,
                                  int n) {
  direct_irfft_rows<float>(in, out, rows, n);
}

}  // namespace wispen
