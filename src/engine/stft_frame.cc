// Frame count, window loading and per-thread scratch of the framed operations.
#include "engine/stft_frame.h"

#include <stdexcept>
#include <string>

namespace wispen {
namespace {

// Converts element by element while building the vector. A negative n becomes 0, since values + n
// would otherwise lie before values.
template <typename Out, typename In>
std::vector<Out> convert_window(const void* data, std::int32_t n) {
  const In* values = static_cast<const In*>(data);
  return std::vector<Out>(values, values + (n > 0 ? n : 0));
}

// Never shrinks, so the table can be longer than n and keep entries from earlier calls. Growth may
// move the storage and invalidate pointers into it.
template <typename Row>
std::vector<Row>& grown(std::vector<Row>& table, std::int64_t n) {
  if (n > 0 && table.size() < static_cast<std::size_t>(n)) table.resize(static_cast<std::size_t>(n));
  return table;
}

template <typename T>
void apply_window(const T* src, const T* window, T* dst, std::int32_t n) {
  for (std::int32_t j = 0; j < n; ++j) dst[j] = src[j] * window[j];
}

}  // namespace

std::int64_t stft_frame_count(std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                              bool center) {
  // Same as padding n_fft / 2 on both sides: length 10, n_fft 5, hop 2 gives (10 - 1) / 2 + 1 = 5.
  if (center) return (length - n_fft % 2) / hop + 1;
  // Without this test, length 3, n_fft 4, hop 2 would give one frame, as -1 / 2 truncates to 0.
  if (length < n_fft) {
    throw std::invalid_argument("input of " + std::to_string(length) +
                                " samples is shorter than n_fft with center=False");
  }
  return (length - n_fft) / hop + 1;
}

std::vector<double> load_window_f64(const BufferView& window, std::int32_t n) {
  if (window.is(ElementType::kF64)) return convert_window<double, double>(window.data, n);
  // Any type but float64 is read as float, so the caller must have checked the element type.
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

// Later calls on the same thread return this same vector, so two uses there cannot overlap.
std::vector<const double*>& thread_scratch_vec8_a(std::int64_t n) {
  thread_local std::vector<const double*> table;
  return grown(table, n);
}

std::vector<const float*>& thread_scratch_vec8_b(std::int64_t n) {
  thread_local std::vector<const float*> table;
  return grown(table, n);
}

}  // namespace wispen
