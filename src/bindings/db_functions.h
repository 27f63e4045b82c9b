// The GPU modules' dB conversion on device addresses: the conversion, its inverse and its
// gradient (resident forms only). Backend-neutral, registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: db_resident, db_inv_resident, db_adjoint_resident.
void init_db_defs(pybind11::module_& m);

}  // namespace wispen
