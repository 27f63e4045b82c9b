// The GPU modules' mel functions: mel_staged on numpy arrays (device 0, the default stream, the
// bands returned as a (batch, n_mels, frames) array over pinned memory whose strides show the
// kernels' frame-major rows) and mel_resident on device addresses (enqueued on the caller's
// device and stream). The filter bank is any object numpy converts to float64 (n_mels,
// n_fft/2 + 1). Backend-neutral, registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: mel_staged(y, window, fb, n_fft, hop, center, power, output,
// eps=1e-10), mel_resident(x_ptr, mel_ptr, batch, length, fb, n_fft, hop, center, power, output,
// eps, window, prec, device=0, stream=0).
void init_mel_defs(pybind11::module_& m);

}  // namespace wispen
