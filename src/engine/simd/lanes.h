#pragma once
// Lane gather and scatter: moves contiguous complex rows into the lane-block layout of the
// generic mixed-radix transform (8 rows side by side in double, 16 in float; lane j of
// position t at re[t·L + j], im[t·L + j]) and back, with a scale factor on the way out.

#include <atomic>
#include <complex>
#include <cstdint>

namespace wispen {

// Process-wide hint that the current batch's output is large (set by the batched front end);
// the scatter then writes with streaming stores. It selects the kind of store only.
extern std::atomic<bool> large_transform_flag;

// Fills a lane block from rows first_row .. first_row + count − 1 (count 1..8 in double, 1..16
// in float) of len values; lanes from count on repeat the last row. Instantiated for double and
// float.
template <class Real>
void gather_lanes(const std::complex<Real>* base, int64_t first_row, int count, int len, Real* re,
                  Real* im);
// Writes lanes 0 .. count − 1 of a lane block, times scale, as rows first_row .. of out.
template <class Real>
void scatter_lanes(const Real* re, const Real* im, std::complex<Real>* out, int64_t first_row,
                   int count, int len, Real scale);

inline void gather_lanes_f64(const std::complex<double>* base, int64_t first_row, int count,
                             int len, double* re, double* im) {
  gather_lanes<double>(base, first_row, count, len, re, im);
}
inline void gather_lanes_f32(const std::complex<float>* base, int64_t first_row, int count, int len,
                             float* re, float* im) {
  gather_lanes<float>(base, first_row, count, len, re, im);
}
inline void scatter_lanes_f64(const double* re, const double* im, std::complex<double>* out,
                              int64_t first_row, int count, int len, double scale) {
  scatter_lanes<double>(re, im, out, first_row, count, len, scale);
}
inline void scatter_lanes_f32(const float* re, const float* im, std::complex<float>* out,
                              int64_t first_row, int count, int len, float scale) {
  scatter_lanes<float>(re, im, out, first_row, count, len, scale);
}

}  // namespace wispen
