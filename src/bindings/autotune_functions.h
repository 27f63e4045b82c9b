// The GPU modules' autotuning functions: each times the candidate launch configurations of one
// operation on the caller's device data and returns the fastest as a dict with the keys of
// set_shape_hint and its time "ms" (the FFT forms one such dict per direction; the CQT the
// winning core, its time and the octaves' (n_fft, hop)). Nothing is stored. Backend-neutral,
// registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: stft_autotune_gpu, istft_autotune_gpu, mel_autotune_gpu,
// fft_autotune_gpu, rfft_autotune_gpu, cqt_autotune_gpu.
void init_autotune_defs(pybind11::module_& m);

}  // namespace wispen
