// The GPU modules' mel spectrogram gradient on device addresses, enqueued on the caller's device
// and stream: mel_adjoint_resident (real incoming gradient per band and frame, the signal read
// again). prec 2 runs the double instance, any other prec the float instance (prec 0 asks for
// half and is refused).
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers mel_adjoint_resident(g_ptr, x_ptr, gx_ptr, batch, n_mels, frames, stride_batch,
// stride_bin, stride_frame, fb, n_fft, hop, center, length, power, output, eps, window, prec,
// device=0, stream=0).
void init_mel_adjoint_defs(pybind11::module_& m);

}  // namespace wispen
