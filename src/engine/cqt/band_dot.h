// The vector primitives of the constant-Q kernels under one name per operation, so that the
// precision templates call the float or double primitive by their element type.
#pragma once

#include <cstdint>

#include "engine/simd/vector_primitives.h"

namespace wispen {

// (re, im) := Σ_{k=lo..hi} (w_re[k] + i·w_im[k])·spec[k], spec interleaved (re, im) pairs.
template <class Real>
inline void band_dot(const Real* w_re, const Real* w_im, const Real* spec, std::int32_t lo,
                     std::int32_t hi, Real* re, Real* im) {
  if constexpr (sizeof(Real) == 8) {
    complex_band_dot_f64(w_re, w_im, spec, lo, hi, re, im);
  } else {
    complex_band_dot_f32(w_re, w_im, spec, lo, hi, re, im);
  }
}

// y[i] := fma(a, x[i], y[i]).
template <class Real>
inline void axpy(Real* y, const Real* x, Real a, std::int64_t n) {
  if constexpr (sizeof(Real) == 8) {
    axpy_f64(y, x, a, n);
  } else {
    axpy_f32(y, x, a, n);
  }
}

// Σ a[i]·b[i] in the primitive's fixed order.
template <class Real>
inline Real dot(const Real* a, const Real* b, std::int64_t n) {
  if constexpr (sizeof(Real) == 8) {
    return dot_f64(a, b, n);
  } else {
    return dot_f32(a, b, n);
  }
}

}  // namespace wispen
