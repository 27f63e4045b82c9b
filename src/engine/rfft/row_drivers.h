// Real FFTs of many rows of one even length n whose half m = n/2 is a fast length: each row is
// read as m packed complex values, run through the planned m-point transform and split into its
// m + 1 bins (complex, power |X|² or magnitude |X|). Rows come as a strided matrix or as a
// table of row pointers (gathered frames, optionally weighted by a window). The rows are spread
// over the worker pool in tasks of at most max(16384 / n, 1) rows; called from inside a pool
// task, a driver runs inline. Also here: the rows-per-task rule of the framed operations, a
// parallel row copy and a table conversion that those operations share.
//
// Preconditions of the drivers, not tested: n even, n >= 32 and n/2 a fast length
// (is_fast_length); rows >= 0; the output rows do not overlap each other. Inputs that overlap
// the output are copied before the transforms run.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace wispen {

// Rows of a matrix: row r starts at base + r·stride, the stride counted in elements of T and
// sign-extended to 64 bits.
template <class T>
struct RowView {
  T* base = nullptr;
  std::int32_t stride = 0;
  T* row(std::int64_t r) const { return base + r * static_cast<std::int64_t>(stride); }
};

// Strided rows of n reals to m + 1 complex bins per output row (stride in complex elements).
template <class Real>
void rfft_rows_strided(const RowView<const Real>& in, std::int64_t rows, std::int32_t n,
                       const RowView<std::complex<Real>>& out);
// The same with m + 1 powers |X[k]|² per output row.
template <class Real>
void rfft_power_rows_strided(const RowView<const Real>& in, std::int64_t rows, std::int32_t n,
                             const RowView<Real>& out);
// The same with m + 1 magnitudes |X[k]| per output row.
template <class Real>
void rfft_magnitude_rows_strided(const RowView<const Real>& in, std::int64_t rows, std::int32_t n,
                                 const RowView<Real>& out);

// Gathered rows: row r's n samples start at frames[r], each multiplied by weights[j] when
// weights is not null; output row r (m + 1 complex bins) at out + r·(m + 1). Weights ride on
// the first pass of the transform when its plan starts with radix 4 or 8, and are applied
// while packing the row otherwise.
template <class Real>
void rfft_rows_gather(const Real* const* frames, const Real* weights, std::complex<Real>* out,
                      std::int64_t rows, std::int32_t n);
// The same with m + 1 powers per contiguous output row.
template <class Real>
void rfft_power_rows_gather(const Real* const* frames, const Real* weights, Real* out,
                            std::int64_t rows, std::int32_t n);
// The same with m + 1 magnitudes per contiguous output row.
template <class Real>
void rfft_magnitude_rows_gather(const Real* const* frames, const Real* weights, Real* out,
                                std::int64_t rows, std::int32_t n);

// Frame rows that one unit of work of the framed operations holds for frame length n:
// min(max(16384 / n, 1), 128) when n is even with a fast half length, else 65536 / n rounded
// down to a multiple of 8 and clamped to [8, 64] (float: multiple of 16, [16, 128]).
template <class Real>
std::int32_t rows_per_task(std::int32_t n);

// Copies row r (len values at src + r·len) to dst + r·dst_stride for every r < rows, in
// parallel; the rest of dst is not touched.
void copy_rows_parallel_c128(const std::complex<double>* src, std::int64_t rows, std::int64_t len,
                             std::int64_t dst_stride, std::complex<double>* dst);
void copy_rows_parallel_c64(const std::complex<float>* src, std::int64_t rows, std::int64_t len,
                            std::int64_t dst_stride, std::complex<float>* dst);

// The values of [first, last) rounded part by part to the nearest float.
std::vector<std::complex<float>> to_complex_f32(const std::complex<double>* first,
                                                const std::complex<double>* last);

// The precision-named instances of the drivers above.
inline void rfft_rows_strided_f64(const RowView<const double>& in, std::int64_t rows,
                                  std::int32_t n, const RowView<std::complex<double>>& out) {
  rfft_rows_strided<double>(in, rows, n, out);
}
inline void rfft_rows_strided_f32(const RowView<const float>& in, std::int64_t rows, std::int32_t n,
                                  const RowView<std::complex<float>>& out) {
  rfft_rows_strided<float>(in, rows, n, out);
}
inline void rfft_power_rows_strided_f64(const RowView<const double>& in, std::int64_t rows,
                                        std::int32_t n, const RowView<double>& out) {
  rfft_power_rows_strided<double>(in, rows, n, out);
}
inline void rfft_power_rows_strided_f32(const RowView<const float>& in, std::int64_t rows,
                                        std::int32_t n, const RowView<float>& out) {
  rfft_power_rows_strided<float>(in, rows, n, out);
}
inline void rfft_magnitude_rows_strided_f64(const RowView<const double>& in, std::int64_t rows,
                                            std::int32_t n, const RowView<double>& out) {
  rfft_magnitude_rows_strided<double>(in, rows, n, out);
}
inline void rfft_magnitude_rows_strided_f32(const RowView<const float>& in, std::int64_t rows,
                                            std::int32_t n, const RowView<float>& out) {
  rfft_magnitude_rows_strided<float>(in, rows, n, out);
}
inline void rfft_rows_gather_f64(const double* const* frames, const double* weights,
                                 std::complex<double>* out, std::int64_t rows, std::int32_t n) {
  rfft_rows_gather<double>(frames, weights, out, rows, n);
}
inline void rfft_rows_gather_f32(const float* const* frames, const float* weights,
                                 std::complex<float>* out, std::int64_t rows, std::int32_t n) {
  rfft_rows_gather<float>(frames, weights, out, rows, n);
}
inline void rfft_power_rows_gather_f64(const double* const* frames, const double* weights,
                                       double* out, std::int64_t rows, std::int32_t n) {
  rfft_power_rows_gather<double>(frames, weights, out, rows, n);
}
inline void rfft_power_rows_gather_f32(const float* const* frames, const float* weights, float* out,
                                       std::int64_t rows, std::int32_t n) {
  rfft_power_rows_gather<float>(frames, weights, out, rows, n);
}
inline void rfft_magnitude_rows_gather_f64(const double* const* frames, const double* weights,
                                           double* out, std::int64_t rows, std::int32_t n) {
  rfft_magnitude_rows_gather<double>(frames, weights, out, rows, n);
}
inline void rfft_magnitude_rows_gather_f32(const float* const* frames, const float* weights,
                                           float* out, std::int64_t rows, std::int32_t n) {
  rfft_magnitude_rows_gather<float>(frames, weights, out, rows, n);
}
inline std::int32_t rows_per_task_f64(std::int32_t n) {
  return rows_per_task<double>(n);
}
inline std::int32_t rows_per_task_f32(std::int32_t n) {
  return rows_per_task<float>(n);
}

}  // namespace wispen
