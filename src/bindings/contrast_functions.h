// The GPU modules' spectral contrast: staged on a numpy signal, the resident plane reduction and
// its gradient on device addresses, and the resident fused form from a signal. Backend-neutral,
// registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: contrast_staged, contrast_reduce_resident, contrast_signal_resident,
// contrast_adjoint_resident.
void init_contrast_defs(pybind11::module_& m);

}  // namespace wispen
