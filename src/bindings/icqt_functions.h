// _nvrun's inverse constant-Q transforms: icqt_cg_staged, icqt_cg_resident (conjugate gradients
// on the normal equations of the CQT) and icqt_direct_resident, icqt_direct_staged (dual-frame
// synthesis and overlap-add).
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

void add_icqt_functions(pybind11::module_& m);

}  // namespace wispen
