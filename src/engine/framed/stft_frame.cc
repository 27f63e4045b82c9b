// Frame count, window loading, dB rows and the per-thread scratch of the framed operations.
#include "engine/framed/stft_frame.h"

#include <stdexcept>
#include <string>

#include "engine/simd/vector_primitives.h"

namespace wispen {
namespace {

template <typename Out, typename In>
std::vector<Out> convert_window(const void* data, std::int32_t n) {
  const In* values = static_cast<const In*>(data);
  return std::vector<Out>(values, values + (n > 0 ? n : 0));
}

template <typename Row>
std::vector<Row>& grown(std::vector<Row>& table, std::int64_t n) {
  if (n > 0 && table.size() < static_cast<std::size_t>(n))
    table.resize(static_cast<std::size_t>(n));
  return table;
}

template <typename T>
void apply_window(const T* src, const T* window, T* dst, std::int32_t n) {
  for (std::int32_t j = 0; j < n; ++j) dst[j] = src[j] * window[j];
}

inline void log10_rows(double* x, std::int32_t n) {
  log10_inplace_f64(x, n);
}
inline void log10_rows(float* x, std::int32_t n) {
  log10_inplace_f32(x, n);
}

template <typename Real>
void db_rows(Real* rows, std::int32_t count, std::int32_t bins, Real eps) {
  for (std::int32_t r = 0; r < count; ++r) {
    Real* row = rows + static_cast<std::int64_t>(r) * bins;
    for (std::int32_t k = 0; k < bins; ++k) row[k] += eps;
    log10_rows(row, bins);
    for (std::int32_t k = 0; k < bins; ++k) row[k] *= Real(10);
  }
}

}  // namespace

std::int64_t stft_frame_count(std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                              bool center) {
  if (center) return (length - n_fft % 2) / hop + 1;
  if (length < n_fft) {
    throw std::invalid_argument("input of " + std::to_string(length) +
                                " samples is shorter than n_fft with center=False");
  }
  return (length - n_fft) / hop + 1;
}

std::vector<double> load_window_f64(const BufferView& window, std::int32_t n) {
  if (window.is(ElementType::kF64)) return convert_window<double, double>(window.data, n);
  return convert_window<double, float>(window.data, n);
}

std::vector<float> load_window_f32(const BufferView& window, std::int32_t n) {
  if (window.is(ElementType::kF64)) return convert_window<float, double>(window.data, n);
  return convert_window<float, float>(window.data, n);
}

void apply_window_f64(const double* src, const double* window, double* dst, std::int32_t n) {
  apply_window(src, window, dst, n);
}

void apply_window_f32(const float* src, const float* window, float* dst, std::int32_t n) {
  apply_window(src, window, dst, n);
}

void db_rows_f64(double* rows, std::int32_t count, std::int32_t bins, double eps) {
  db_rows(rows, count, bins, eps);
}

void db_rows_f32(float* rows, std::int32_t count, std::int32_t bins, float eps) {
  db_rows(rows, count, bins, eps);
}

std::vector<const double*>& thread_scratch_vec8_a(std::int64_t n) {
  thread_local std::vector<const double*> table;
  return grown(table, n);
}

std::vector<const float*>& thread_scratch_vec8_b(std::int64_t n) {
  thread_local std::vector<const float*> table;
  return grown(table, n);
}

}  // namespace wispen
