// The GPU modules' inverse mel scale (the projection of mel rows by a caller's matrix P, staged
// on numpy arrays and resident on device addresses, and the resident gradient) and cepstra.
// Backend-neutral, registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: inverse_mel_scale_staged, inverse_mel_scale_resident,
// inverse_mel_scale_adjoint_resident, cepstra_staged, cepstra_resident.
void init_cepstra_defs(pybind11::module_& m);

}  // namespace wispen
