// The GPU modules' gradient of the inverse STFT: istft_adjoint_resident on device addresses
// (the signal gradient in, the spectrum gradient out), enqueued on the caller's device and
// stream. Backend-neutral, registered by every GPU module right after the inverse STFT.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers istft_adjoint_resident(gy_ptr, gz_ptr, batch, length, n_fft, hop, center, frames,
// window, prec, device=0, stream=0): prec 2 runs the double driver, any other prec the float
// driver, which refuses prec 0 (half) before any device work.
void init_istft_adjoint_defs(pybind11::module_& m);

}  // namespace wispen
