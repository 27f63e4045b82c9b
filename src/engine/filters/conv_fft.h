// Linear convolution of rows through FFTs of length nf >= La + Lb − 1, where the circular
// convolution of the zero-padded rows equals the full response. Real rows go through real
// transforms in small groups on each worker's own frame workspace (no full-batch buffer);
// complex rows go through complex transforms of the whole batch. The spectrum of the b rows is
// computed once per call and shared. The real row convolution also serves the convolution
// adjoint, which places its rows at an offset inside the transform frame.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace wispen {

// Spectra of the b rows (brows × Lb) zero-padded to nf: brows × (nf/2 + 1) bins of the real
// transform, or brows × nf bins of the complex one.
template <class Real>
std::vector<std::complex<Real>> rfft_padded_rows(const Real* b, std::int64_t brows, std::int64_t Lb,
                                                 std::int64_t nf);
template <class Real>
std::vector<std::complex<Real>> fft_padded_rows(const std::complex<Real>* b, std::int64_t brows,
                                                std::int64_t Lb, std::int64_t nf);

// Rows [begin, end) of spectrum (rows of `count` bins) multiplied in place by their b-spectrum
// row: row r when b_rows equals `rows`, else row 0. Each part is one fused multiply-add.
template <class Real>
void multiply_spectrum_rows(std::complex<Real>* spectrum, std::int64_t rows, std::int64_t count,
                            const std::complex<Real>* bspec, std::int64_t b_rows,
                            std::int64_t begin, std::int64_t end);

// Real rows: each a row (arows × La) is placed at `off` in a frame of nf zeros, multiplied by
// its b-spectrum row (b_rows is 1 or arows), transformed back, and samples start ..
// start + out_len − 1 of the frame go to y (arows × out_len).
template <class Real>
void fft_convolve_rows(const Real* a, std::int64_t arows, std::int64_t La, std::int64_t off,
                       const std::complex<Real>* bspec, std::int64_t b_rows, std::int64_t nf,
                       std::int64_t start, std::int64_t out_len, Real* y);

// Complex rows (always at the start of their frame), the whole batch at once.
template <class Real>
void fft_convolve_rows_complex(const std::complex<Real>* a, const std::complex<Real>* bspec,
                               std::int64_t arows, std::int64_t b_rows, std::int64_t La,
                               std::int64_t nf, std::int64_t start, std::int64_t out_len,
                               std::complex<Real>* y);

// The precision-named instances.
inline std::vector<std::complex<double>> rfft_padded_rows_f64(const double* b, std::int64_t brows,
                                                              std::int64_t Lb, std::int64_t nf) {
  return rfft_padded_rows<double>(b, brows, Lb, nf);
}
inline std::vector<std::complex<float>> rfft_padded_rows_f32(const float* b, std::int64_t brows,
                                                             std::int64_t Lb, std::int64_t nf) {
  return rfft_padded_rows<float>(b, brows, Lb, nf);
}
inline std::vector<std::complex<double>> fft_padded_rows_c128(const std::complex<double>* b,
                                                              std::int64_t brows, std::int64_t Lb,
                                                              std::int64_t nf) {
  return fft_padded_rows<double>(b, brows, Lb, nf);
}
inline std::vector<std::complex<float>> fft_padded_rows_c64(const std::complex<float>* b,
                                                            std::int64_t brows, std::int64_t Lb,
                                                            std::int64_t nf) {
  return fft_padded_rows<float>(b, brows, Lb, nf);
}
inline void fft_convolve_rows_f64(const double* a, std::int64_t arows, std::int64_t La,
                                  std::int64_t off, const std::complex<double>* bspec,
                                  std::int64_t b_rows, std::int64_t nf, std::int64_t start,
                                  std::int64_t out_len, double* y) {
  fft_convolve_rows<double>(a, arows, La, off, bspec, b_rows, nf, start, out_len, y);
}
inline void fft_convolve_rows_f32(const float* a, std::int64_t arows, std::int64_t La,
                                  std::int64_t off, const std::complex<float>* bspec,
                                  std::int64_t b_rows, std::int64_t nf, std::int64_t start,
                                  std::int64_t out_len, float* y) {
  fft_convolve_rows<float>(a, arows, La, off, bspec, b_rows, nf, start, out_len, y);
}
inline void fft_convolve_rows_c128(const std::complex<double>* a, const std::complex<double>* bspec,
                                   std::int64_t arows, std::int64_t b_rows, std::int64_t La,
                                   std::int64_t nf, std::int64_t start, std::int64_t out_len,
                                   std::complex<double>* y) {
  fft_convolve_rows_complex<double>(a, bspec, arows, b_rows, La, nf, start, out_len, y);
}
inline void fft_convolve_rows_c64(const std::complex<float>* a, const std::complex<float>* bspec,
                                  std::int64_t arows, std::int64_t b_rows, std::int64_t La,
                                  std::int64_t nf, std::int64_t start, std::int64_t out_len,
                                  std::complex<float>* y) {
  fft_convolve_rows_complex<float>(a, bspec, arows, b_rows, La, nf, start, out_len, y);
}

}  // namespace wispen
