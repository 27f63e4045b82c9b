// Checks of the filter targets (direct and FFT convolution, the convolution adjoint, the IIR
// filter). Each tests its conditions in a fixed order and returns the first failure as an
// invalid-argument error whose text begins with the operation's name.
#pragma once

#include <cstdint>

#include "jax/buffer_view.h"
#include "xla/ffi/api/ffi.h"

namespace wispen::jax {

// a [rows, L] signal, b [1 or rows, K] kernel, y [rows, out_len]; 0 <= start and the window
// inside the full response of L + K − 1 samples; all F32 or all F64.
::xla::ffi::Error conv_direct_validate(const BufferView& a, const BufferView& b,
                                       const BufferView& y, std::int64_t start);

// As above with transform length nf in the engine range and >= L + K − 1; real or complex.
::xla::ffi::Error conv_fft_validate(const BufferView& a, const BufferView& b, const BufferView& y,
                                    std::int64_t nf, std::int64_t start);

// g [rows, Lg] cotangent, w [1 or rows, Lw], r [sum_rows ? 1 : rows, Lr]; off + Lg + Lw − 1 and
// sl_start + Lr within nf; real or complex, one type.
::xla::ffi::Error conv_adjoint_validate(const BufferView& g, const BufferView& w,
                                        const BufferView& r, std::int64_t nf, std::int64_t off,
                                        std::int64_t sl_start, std::int64_t sum_rows);

// x signal of rank >= 1 (rows along its last dimension), y of x's shape and type, b (nb >= 1
// values) and a (na values) of x's type, F32 or F64; with hzi != 0, xh of rows × (nb − 1)
// values when nb > 1 and zy of rows × na values when na > 0, of x's type; nb, na and nb + na
// within int32 and every element count within int64. The fourth buffer is never looked at.
::xla::ffi::Error lfilter_validate(const BufferView& x, const BufferView& b, const BufferView& a,
                                   const BufferView& xh, const BufferView& zy, const BufferView& y,
                                   std::int64_t hzi);

}  // namespace wispen::jax
