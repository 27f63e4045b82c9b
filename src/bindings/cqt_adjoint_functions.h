// The resident gradients of the constant-Q family in the GPU module: the CQT adjoint and the
// chroma adjoint, registered by init_cqt_defs at their places in the family's order.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// cqt_adjoint_resident(x_ptr, g_ptr, gx_ptr, batch, length, n_levels, octaves, taps, plan_key,
// n_bins, frames, output, eps, prec, device=0, stream=0).
void add_cqt_adjoint_resident(pybind11::module_& m);

// chroma_adjoint_resident(x_ptr, g_ptr, gx_ptr, batch, length, n_levels, octaves, taps, classes,
// plan_key, n_bins, n_chroma, frames, prec, device=0, stream=0).
void add_chroma_adjoint_resident(pybind11::module_& m);

}  // namespace wispen
