// The engine services the filters call, by precision: overloads over the named float and double
// entry points of the batch transforms, the row copy and the per-thread frame workspace, so the
// filter templates read the same for both precisions.
#pragma once

#include <complex>
#include <cstdint>

#include "engine/fft/batch.h"
#include "engine/framed/frame_workspace.h"
#include "engine/rfft/batch.h"
#include "engine/rfft/row_drivers.h"

namespace wispen {

inline void rfft_rows(const double* in, std::complex<double>* out, std::int64_t rows,
                      std::int32_t n) {
  rfft_batch_f64(in, out, rows, n);
}
inline void rfft_rows(const float* in, std::complex<float>* out, std::int64_t rows,
                      std::int32_t n) {
  rfft_batch_f32(in, out, rows, n);
}
inline void irfft_rows(const std::complex<double>* in, double* out, std::int64_t rows,
                       std::int32_t n) {
  irfft_batch_f64(in, out, rows, n);
}
inline void irfft_rows(const std::complex<float>* in, float* out, std::int64_t rows,
                       std::int32_t n) {
  irfft_batch_f32(in, out, rows, n);
}
inline void fft_rows(const std::complex<double>* in, std::complex<double>* out, std::int64_t rows,
                     std::int32_t n, bool inverse) {
  fft_batch_f64(in, out, rows, n, inverse);
}
inline void fft_rows(const std::complex<float>* in, std::complex<float>* out, std::int64_t rows,
                     std::int32_t n, bool inverse) {
  fft_batch_f32(in, out, rows, n, inverse);
}
// Row r of src (len values) to dst + r·dst_stride, in parallel.
inline void copy_rows(const std::complex<double>* src, std::int64_t rows, std::int64_t len,
                      std::int64_t dst_stride, std::complex<double>* dst) {
  copy_rows_parallel_c128(src, rows, len, dst_stride, dst);
}
inline void copy_rows(const std::complex<float>* src, std::int64_t rows, std::int64_t len,
                      std::int64_t dst_stride, std::complex<float>* dst) {
  copy_rows_parallel_c64(src, rows, len, dst_stride, dst);
}

template <class Real>
std::int32_t rows_per_task_of(std::int32_t n) {
  if constexpr (sizeof(Real) == sizeof(double)) {
    return rows_per_task_f64(n);
  } else {
    return rows_per_task_f32(n);
  }
}

template <class Real>
FrameWorkspace<Real>* workspace_of(std::int32_t n) {
  if constexpr (sizeof(Real) == sizeof(double)) {
    return frame_workspace_f64(n);
  } else {
    return frame_workspace_f32(n);
  }
}

}  // namespace wispen
