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

// Fills a lane block from rows first_row .. first_row + count − 1 (count 1..8) of len values;
// lanes from count on repeat the last row.
void gather_lanes_f64(const std::complex<double>* base, int64_t first_row, int count, int len,
                      double* re, double* im);
// Float twin: 16 lanes, count 1..16.
void gather_lanes_f32(const std::complex<float>* base, int64_t first_row, int count, int len,
                      float* re, float* im);

// Writes lanes 0 .. count − 1 of a lane block, times scale, as rows first_row .. of out.
void scatter_lanes_f64(const double* re, const double* im, std::complex<double>* out,
                       int64_t first_row, int count, int len, double scale);
// Float twin: 16 lanes, count 1..16.
void scatter_lanes_f32(const float* re, const float* im, std::complex<float>* out,
                       int64_t first_row, int count, int len, float scale);

}  // namespace wispen
