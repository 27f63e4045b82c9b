// Checks of the FFI road. Each tests its conditions in a fixed order and returns the first
// failure as an invalid-argument error whose text begins with the operation's name; the
// message is built only when a check fails.
#pragma once

#include <cstdint>

#include "jax/buffer_view.h"
#include "xla/ffi/api/ffi.h"

namespace wispen::jax {

// Same rank >= 1 and equal dimensions but the last.
bool same_leading_dims(const BufferView& a, const BufferView& b);

::xla::ffi::Error fft_validate(const BufferView& x, const BufferView& y);
::xla::ffi::Error rfft_validate(const BufferView& x, const BufferView& y);
::xla::ffi::Error irfft_validate(const BufferView& X, const BufferView& y, std::int64_t n);

// Checks of the STFT target: signal [B, L] float32/float64, window [n_fft] float32/float64,
// n_fft and hop in the engine range, a non-empty signal when centred (center != 0), and a
// result [B, frames, n_fft/2+1] of the element type that the output kind gives. frames is the
// frame count of the call; the center=False short-signal error is thrown by the frame count.
::xla::ffi::Error stft_validate(const BufferView& x, const BufferView& window, const BufferView& s,
                                std::int32_t kind, std::int64_t n_fft, std::int64_t hop,
                                std::int64_t center);

}  // namespace wispen::jax
