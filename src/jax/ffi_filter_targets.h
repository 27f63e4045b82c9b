// The filter targets over decoded buffer views: wispen_conv_direct, wispen_conv_fft,
// wispen_conv_adjoint and wispen_lfilter. Each runs its check and, when it passes, the float or
// double computation chosen by the element type of its first buffer; a refused call leaves the
// result untouched. The handlers (in the target table) only decode the call frame into these.
#pragma once

#include <cstdint>

#include "jax/buffer_view.h"
#include "xla/ffi/api/ffi.h"

namespace wispen::jax {

::xla::ffi::Error run_conv_direct(const BufferView& a, const BufferView& b, const BufferView& y,
                                  std::int64_t start);
::xla::ffi::Error run_conv_fft(const BufferView& a, const BufferView& b, const BufferView& y,
                               std::int64_t nf, std::int64_t start);
::xla::ffi::Error run_conv_adjoint(const BufferView& g, const BufferView& w, const BufferView& r,
                                   std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                                   std::int64_t sum_rows);
// The fourth input buffer of the target is not passed: it is never read.
::xla::ffi::Error run_lfilter(const BufferView& x, const BufferView& b, const BufferView& a,
                              const BufferView& xh, const BufferView& zy, const BufferView& y,
                              std::int64_t hzi);

}  // namespace wispen::jax

namespace wispen {

// Typed drivers: rows and lengths from the buffers' dimensions (checked by the caller).
void conv_direct_typed_f64(const BufferView& x, const BufferView& k, const BufferView& y,
                           std::int64_t start);
void conv_direct_typed_f32(const BufferView& x, const BufferView& k, const BufferView& y,
                           std::int64_t start);
// x of any rank >= 1 as rows along its last dimension; b and a flat coefficient lists.
void lfilter_typed_f64(const BufferView& x, const BufferView& b, const BufferView& a,
                       const BufferView& xh, const BufferView& zy, const BufferView& y, bool hzi);
void lfilter_typed_f32(const BufferView& x, const BufferView& b, const BufferView& a,
                       const BufferView& xh, const BufferView& zy, const BufferView& y, bool hzi);

}  // namespace wispen
