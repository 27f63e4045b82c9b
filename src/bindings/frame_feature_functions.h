// The GPU modules' frame features: RMS, onset strength and tonnetz resident on device addresses
// (forward and gradient, enqueued on the caller's device and stream) and staged on numpy arrays
// (device 0, the default stream, results over pinned memory; tonnetz as (batch, 6, frames) with
// swapped strides over its frame-major rows). Every argument is positional. Backend-neutral,
// registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: rms_resident, rms_adjoint_resident, onset_strength_resident,
// onset_strength_adjoint_resident, tonnetz_resident, tonnetz_adjoint_resident, rms_staged,
// onset_strength_staged, tonnetz_staged.
void init_frame_feature_defs(pybind11::module_& m);

}  // namespace wispen
