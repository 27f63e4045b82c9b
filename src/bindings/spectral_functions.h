// The GPU modules' spectral statistics of magnitude planes on device addresses: the plane
// reduction and its gradient. Backend-neutral, registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: spectral_reduce_resident, spectral_adjoint_resident.
void init_spectral_defs(pybind11::module_& m);

}  // namespace wispen
