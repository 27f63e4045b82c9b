// The GPU modules' spectral statistics: staged on a numpy signal, the resident plane reduction
// and its gradient on device addresses, and the resident fused form from a signal. Backend-neutral,
// registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: spectral_staged, spectral_reduce_resident, spectral_signal_resident,
// spectral_adjoint_resident.
void init_spectral_defs(pybind11::module_& m);

}  // namespace wispen
