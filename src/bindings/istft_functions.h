// The GPU modules' inverse STFT functions: istft_staged on a numpy spectrogram (device 0, the
// default stream, synchronised, the signal in a pinned array) and istft_resident on device
// addresses with element strides (enqueued on the caller's device and stream). Backend-neutral,
// registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: istft_staged(Z, window, n_fft, hop, center, length=-1) and
// istft_resident(z_ptr, y_ptr, batch, bins, frames, stride_batch, stride_bin, stride_frame,
// n_fft, hop, center, length, window, prec, device=0, stream=0).
void init_istft_defs(pybind11::module_& m);

}  // namespace wispen
