// Time-domain linear convolution of signal rows with one shared kernel row or one kernel row per
// signal row, cut to a window of the full response. Used by the direct-convolution target and
// by the IIR filter for filters without feedback.
#pragma once

#include <cstdint>

namespace wispen {

// x: rows × L, k: krows × K (krows 1 or rows), y: rows × out_len, all row-major. y[r, j] is
// sample start + j of the full response of row r (L + K − 1 samples; samples past its end are 0).
// Each sample is one dot product of the overlapping signal and reversed-kernel windows; the
// output samples are split over the worker pool. Nothing is written when rows or out_len < 1.
template <class Real>
void conv_direct_kernel(const Real* x, const Real* k, std::int64_t rows, std::int64_t krows,
                        std::int64_t L, std::int64_t K, std::int64_t start, std::int64_t out_len,
                        Real* y);

inline void conv_direct_kernel_f64(const double* x, const double* k, std::int64_t rows,
                                   std::int64_t krows, std::int64_t L, std::int64_t K,
                                   std::int64_t start, std::int64_t out_len, double* y) {
  conv_direct_kernel<double>(x, k, rows, krows, L, K, start, out_len, y);
}
inline void conv_direct_kernel_f32(const float* x, const float* k, std::int64_t rows,
                                   std::int64_t krows, std::int64_t L, std::int64_t K,
                                   std::int64_t start, std::int64_t out_len, float* y) {
  conv_direct_kernel<float>(x, k, rows, krows, L, K, start, out_len, y);
}

}  // namespace wispen
