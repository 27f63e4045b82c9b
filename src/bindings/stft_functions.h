// The GPU modules' STFT functions: stft_staged on numpy arrays (device 0, the default stream,
// the spectrum returned as a (batch, bins, frames) array over pinned memory whose strides show
// the kernels' frame-major rows) and stft_resident on device addresses (enqueued on the
// caller's device and stream). Backend-neutral, registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: stft_staged(y, window, n_fft, hop, center, output, eps=1e-10),
// stft_resident(x_ptr, out_ptr, batch, length, n_fft, hop, center, output, eps, window, prec,
// device=0, stream=0).
void init_stft_defs(pybind11::module_& m);

}  // namespace wispen
