// The GPU modules' STFT gradient functions on device addresses, enqueued on the caller's device
// and stream: stft_adjoint_resident (complex incoming gradient) and stft_adjoint_mode_resident
// (real incoming gradient through "magnitude", "power" or "db"). prec 2 runs the double
// instance, any other prec the float instance (prec 0 asks for half and is refused).
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: stft_adjoint_resident(g_ptr, gx_ptr, batch, bins, frames,
// stride_batch, stride_bin, stride_frame, n_fft, hop, center, length, window, prec, device=0,
// stream=0), stft_adjoint_mode_resident(g_ptr, x_ptr, gx_ptr, batch, bins, frames,
// stride_batch, stride_bin, stride_frame, n_fft, hop, center, length, output, eps, window,
// prec, device=0, stream=0).
void init_stft_adjoint_defs(pybind11::module_& m);

}  // namespace wispen
