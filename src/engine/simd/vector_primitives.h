// Small array kernels of the innermost loops of the CPU operations: an in-place base-10
// logarithm (dB outputs), real dot products (mel and cepstra), a complex band dot product
// (constant-Q analysis), a scaled accumulate and an element-wise multiply-accumulate
// (adjoints). They run on the calling thread, allocate nothing and keep no state. Where the
// order of additions decides the rounding, the order is fixed and documented in the .cc file,
// so that results do not depend on the caller. Counts of zero or less mean an empty range.
#pragma once

#include <cstdint>

namespace wispen {

// x[i] := log10(x[i]); float blocks of eight use a polynomial (within 1 ulp for positive
// finite input, subnormals included), the tail uses the library log10. Both give the library's
// results for the other inputs: -inf for ±0, NaN for negatives and NaN, +inf for +inf.
void log10_inplace_f32(float* x, std::int32_t n);
// x[i] := log10(x[i]), exactly the library's double log10.
void log10_inplace_f64(double* x, std::int32_t n);

// Sum of a[i] * b[i].
float dot_f32(const float* a, const float* b, std::int64_t n);
double dot_f64(const double* a, const double* b, std::int64_t n);

// (out_re, out_im) := sum over k = lo..hi of (w_re[k] + i w_im[k]) * spec[k], spec holding
// interleaved (re, im) pairs; no conjugation.
void complex_band_dot_f32(const float* w_re, const float* w_im, const float* spec, std::int32_t lo,
                          std::int32_t hi, float* out_re, float* out_im);
void complex_band_dot_f64(const double* w_re, const double* w_im, const double* spec,
                          std::int32_t lo, std::int32_t hi, double* out_re, double* out_im);

// y[i] := fma(a, x[i], y[i]); x may be y.
void axpy_f32(float* y, const float* x, float a, std::int64_t n);
void axpy_f64(double* y, const double* x, double a, std::int64_t n);

// acc[i] := fma(a[i], b[i], acc[i]); acc must not overlap a or b.
void mul_accumulate_f32(float* acc, const float* a, const float* b, std::int64_t n);
void mul_accumulate_f64(double* acc, const double* a, const double* b, std::int64_t n);

}  // namespace wispen
