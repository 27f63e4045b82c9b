// IIR filtering of signal rows by B(z)/A(z) with A monic: A(z) = 1 + a[0] z^-1 + … +
// a[na−1] z^-na (the leading 1 is not stored), b[k] multiplying x[n − k]. Each row is filtered
// in two steps, a FIR of the row with the numerator and then the feedback recursion in place.
// Filters without feedback and from rest go through the direct convolution; orders 1 to 4 from
// rest use the even-lag form (the numerator and denominator multiplied by A(−z), so the
// feedback reaches only even lags and the even and odd samples advance as two independent
// chains); orders up to 8 have unrolled kernels; higher orders run a general kernel whose
// lag-2 … lag-na terms are one vectorised dot product.
//
// Rounding order of one feedback step: s = w[n], then s −= c_i·y[n − i] for the lags i from the
// highest down to 2 (each product rounded), and last y[n] = fma(−c_1, y[n − 1], s); in the
// even-lag form the same with the lags 2k and the lag-2 term last.
#pragma once

#include <cstdint>

namespace wispen {

// From rest: x, y rows × L; nb >= 1 coefficients b, na >= 0 coefficients a.
template <class Real>
void lfilter_kernel(const Real* x, const Real* b, std::int32_t nb, const Real* a, std::int32_t na,
                    std::int64_t rows, std::int64_t L, Real* y);

// From histories: xh holds rows × (nb − 1) past inputs, oldest first (read when nb > 1), zy
// rows × na past outputs, most recent first (read when na > 0). No even-lag form here.
template <class Real>
void lfilter_with_history(const Real* x, const Real* b, std::int32_t nb, const Real* a,
                          std::int32_t na, const Real* xh, const Real* zy, std::int64_t rows,
                          std::int64_t L, Real* y);

// w[n] = Σ over k < nq, in increasing k, of q[k]·x̃[n − k] for n < L, where x̃[m] = x[m] for
// m >= 0 and, for m < 0, h[nq − 1 + m] when a history h is given (else the term is skipped).
template <class Real>
void fir_filter(const Real* x, const Real* q, std::int32_t nq, std::int64_t L, Real* w,
                const Real* h);

// The feedback recursion of order na >= 1 in place on a row: y[n] = w[n] − Σ a[i−1]·y[n − i],
// with y[−i] from the oldest-first history (y[−na] … y[−1]) or 0 when it is null.
template <class Real>
void iir_feedback(Real* row, const Real* a, std::int32_t na, std::int64_t L, const Real* history);

// The even-lag recursion of order na in 1..4 from rest: y[n] = w[n] − Σ p[k−1]·y[n − 2k].
template <class Real>
void iir_feedback_even_lags(Real* row, const Real* p, std::int32_t na, std::int64_t L);

// The even-lag coefficients of 1 <= na <= 4, computed in double: p[k−1] (k = 1 … na) of
// A(z)·A(−z) = 1 + Σ p[k−1] z^-2k, and q[m] (m < nb + na) of B(z)·A(−z).
template <class Real>
void even_lag_coefficients(const Real* b, std::int32_t nb, const Real* a, std::int32_t na, Real* p,
                           Real* q);

// The precision-named instances.
inline void lfilter_kernel_f64(const double* x, const double* b, std::int32_t nb, const double* a,
                               std::int32_t na, std::int64_t rows, std::int64_t L, double* y) {
  lfilter_kernel<double>(x, b, nb, a, na, rows, L, y);
}
inline void lfilter_kernel_f32(const float* x, const float* b, std::int32_t nb, const float* a,
                               std::int32_t na, std::int64_t rows, std::int64_t L, float* y) {
  lfilter_kernel<float>(x, b, nb, a, na, rows, L, y);
}
inline void fir_filter_f64(const double* x, const double* q, std::int32_t nq, std::int64_t L,
                           double* w, const double* h) {
  fir_filter<double>(x, q, nq, L, w, h);
}
inline void fir_filter_f32(const float* x, const float* q, std::int32_t nq, std::int64_t L,
                           float* w, const float* h) {
  fir_filter<float>(x, q, nq, L, w, h);
}
inline void iir_feedback_f64(double* row, const double* a, std::int32_t na, std::int64_t L,
                             const double* history) {
  iir_feedback<double>(row, a, na, L, history);
}
inline void iir_feedback_f32(float* row, const float* a, std::int32_t na, std::int64_t L,
                             const float* history) {
  iir_feedback<float>(row, a, na, L, history);
}

}  // namespace wispen
