// Frame count, dB rows and the per-thread scratch of the framed operations.
#include "engine/framed/stft_frame.h"

#include <stdexcept>
#include <string>

#include "engine/simd/vector_primitives.h"

namespace wispen {
namespace {

// Helpers that framed operations share: how many frames a signal yields, windowing, conversion of
// power rows to dB, and pointer tables kept per thread. The tables only grow, so a request for
// fewer entries returns the larger table with its earlier contents.
template <typename Row>
std::vector<Row>& grown(std::vector<Row>& table, std::int64_t n) {
  if (n > 0 && table.size() < static_cast<std::size_t>(n))
    table.resize(static_cast<std::size_t>(n));
  return table;
}

inline void log10_rows(double* x, std::int32_t n) {
  log10_inplace_f64(x, n);
}
inline void log10_rows(float* x, std::int32_t n) {
  log10_inplace_f32(x, n);
}

}  // namespace

std::int64_t stft_frame_count(std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                              bool center) {
  // Padding adds n_fft / 2 on both sides, so the room left after one frame is length, less 1 for
  // an odd n_fft. With 16000 samples and hop 160 this gives 101 frames for n_fft 400.
  if (center) return (length - n_fft % 2) / hop + 1;
  if (length < n_fft) {
    throw std::invalid_argument("input of " + std::to_string(length) +
                                " samples is shorter than n_fft with center=False");
  }
  // Only whole frames count: 16000 samples, n_fft 400 and hop 160 give 98, and the samples left
  // over are dropped.
  return (length - n_fft) / hop + 1;
}

template <class Real>
void apply_window(const Real* src, const Real* window, Real* dst, std::int32_t n) {
  for (std::int32_t j = 0; j < n; ++j) dst[j] = src[j] * window[j];
}
template void apply_window<double>(const double*, const double*, double*, std::int32_t);
template void apply_window<float>(const float*, const float*, float*, std::int32_t);

template <class Real>
void db_rows(Real* rows, std::int32_t count, std::int32_t bins, Real eps) {
  for (std::int32_t r = 0; r < count; ++r) {
    Real* row = rows + static_cast<std::int64_t>(r) * bins;
    // Added before the logarithm so that a zero power yields 10 log10(eps).
    for (std::int32_t k = 0; k < bins; ++k) row[k] += eps;
    log10_rows(row, bins);
    for (std::int32_t k = 0; k < bins; ++k) row[k] *= Real(10);
  }
}
template void db_rows<double>(double*, std::int32_t, std::int32_t, double);
template void db_rows<float>(float*, std::int32_t, std::int32_t, float);

std::vector<const double*>& thread_scratch_vec8_a(std::int64_t n) {
  thread_local std::vector<const double*> table;
  return grown(table, n);
}

std::vector<const float*>& thread_scratch_vec8_b(std::int64_t n) {
  thread_local std::vector<const float*> table;
  return grown(table, n);
}

}  // namespace wispen
