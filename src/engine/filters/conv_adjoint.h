// The adjoint of the FFT convolution: each cotangent row g (at `off` in a frame of nf zeros) is
// convolved with its w row reversed (and conjugated for complex data), which correlates g with
// w; samples sl_start .. sl_start + out_len − 1 of the result are kept, per row or, with
// sum_rows, summed over the rows in increasing order (the adjoint for an operand whose single
// row served every row). nf >= off + Lg + Lw − 1 makes the circular result the linear one.
#pragma once

#include <complex>
#include <cstdint>

namespace wispen {

// g: grows × Lg, w: wrows × Lw (wrows 1 or grows), y: (sum_rows ? 1 : grows) × out_len.
template <class Real>
void conv_adjoint_real(const Real* g, const Real* w, std::int64_t grows, std::int64_t wrows,
                       std::int64_t Lg, std::int64_t Lw, std::int64_t nf, std::int64_t off,
                       std::int64_t sl_start, std::int64_t out_len, bool sum_rows, Real* y);
template <class Real>
void conv_adjoint_complex(const std::complex<Real>* g, const std::complex<Real>* w,
                          std::int64_t grows, std::int64_t wrows, std::int64_t Lg, std::int64_t Lw,
                          std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                          std::int64_t out_len, bool sum_rows, std::complex<Real>* y);

// y[c] := Σ over rows k = 0 .. rows − 1, in order and from +0, of src[k·nf + sl_start + c], for
// the columns c in [begin, end); unrolled by four rows without reassociation.
template <class T>
void sum_columns(const T* src, std::int64_t rows, std::int64_t nf, std::int64_t sl_start, T* y,
                 std::int64_t begin, std::int64_t end);

// The precision-named instances.
inline void conv_adjoint_real_f64(const double* g, const double* w, std::int64_t grows,
                                  std::int64_t wrows, std::int64_t Lg, std::int64_t Lw,
                                  std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                                  std::int64_t out_len, bool sum_rows, double* y) {
  conv_adjoint_real<double>(g, w, grows, wrows, Lg, Lw, nf, off, sl_start, out_len, sum_rows, y);
}
inline void conv_adjoint_real_f32(const float* g, const float* w, std::int64_t grows,
                                  std::int64_t wrows, std::int64_t Lg, std::int64_t Lw,
                                  std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                                  std::int64_t out_len, bool sum_rows, float* y) {
  conv_adjoint_real<float>(g, w, grows, wrows, Lg, Lw, nf, off, sl_start, out_len, sum_rows, y);
}
inline void conv_adjoint_complex_f64(const std::complex<double>* g, const std::complex<double>* w,
                                     std::int64_t grows, std::int64_t wrows, std::int64_t Lg,
                                     std::int64_t Lw, std::int64_t nf, std::int64_t off,
                                     std::int64_t sl_start, std::int64_t out_len, bool sum_rows,
                                     std::complex<double>* y) {
  conv_adjoint_complex<double>(g, w, grows, wrows, Lg, Lw, nf, off, sl_start, out_len, sum_rows, y);
}
inline void conv_adjoint_complex_f32(const std::complex<float>* g, const std::complex<float>* w,
                                     std::int64_t grows, std::int64_t wrows, std::int64_t Lg,
                                     std::int64_t Lw, std::int64_t nf, std::int64_t off,
                                     std::int64_t sl_start, std::int64_t out_len, bool sum_rows,
                                     std::complex<float>* y) {
  conv_adjoint_complex<float>(g, w, grows, wrows, Lg, Lw, nf, off, sl_start, out_len, sum_rows, y);
}

}  // namespace wispen
