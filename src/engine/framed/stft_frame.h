// The frame shared by every CPU operation that cuts a signal into frames (STFT, iSTFT, mel,
// cepstra, their adjoints, Griffin-Lim): the frame count, the reflect-padded frame geometry
// and the per-thread row-pointer tables.
//
// Geometry of one call: bins = n_fft / 2 + 1; pad = n_fft / 2 when centred, else 0; frame f of
// a batch row covers positions f * hop - pad ... + n_fft - 1; positions outside [0, L) read the
// signal reflected about its first and last sample (period 2L - 2, continued periodically
// when the padding is longer than the signal). Items are numbered batch row * frames + frame.
#pragma once

#include <cstdint>
#include <vector>

namespace wispen {

// Frames of a signal of `length` samples. Without center, a signal shorter than n_fft throws
// std::invalid_argument "input of <L> samples is shorter than n_fft with center=False".
// hop must be at least 1.
std::int64_t stft_frame_count(std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                              bool center);

// Index of the sample that position s of a row of `length` >= 1 samples reads.
inline std::int64_t reflect_index(std::int64_t s, std::int64_t length) {
  if (length == 1) return 0;
  const std::int64_t period = 2 * length - 2;
  std::int64_t m = s % period;
  if (m < 0) m += period;
  return m < length ? m : period - m;
}

// dst[j] = src[j] * window[j] for j < n.
template <class Real>
void apply_window(const Real* src, const Real* window, Real* dst, std::int32_t n);
inline void apply_window_f64(const double* src, const double* window, double* dst, std::int32_t n) {
  apply_window<double>(src, window, dst, n);
}
inline void apply_window_f32(const float* src, const float* window, float* dst, std::int32_t n) {
  apply_window<float>(src, window, dst, n);
}

// The calling thread's row-pointer table of the double (a) / float (b) operations, grown to at
// least n entries and kept for the thread's life.
std::vector<const double*>& thread_scratch_vec8_a(std::int64_t n);
std::vector<const float*>& thread_scratch_vec8_b(std::int64_t n);

// In place, count rows of bins powers: 10 * log10(value + eps).
template <class Real>
void db_rows(Real* rows, std::int32_t count, std::int32_t bins, Real eps);
inline void db_rows_f64(double* rows, std::int32_t count, std::int32_t bins, double eps) {
  db_rows<double>(rows, count, bins, eps);
}
inline void db_rows_f32(float* rows, std::int32_t count, std::int32_t bins, float eps) {
  db_rows<float>(rows, count, bins, eps);
}

}  // namespace wispen
