// The constant-Q family of the GPU module: forward, chroma and their adjoints and inverses.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in order, cqt_staged, cqt_resident, chroma_staged, chroma_resident and the
// adjoint and inverse functions.
void init_cqt_defs(pybind11::module_& m);

}  // namespace wispen
