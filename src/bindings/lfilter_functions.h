// The GPU modules' IIR filter: coefficient packing (resident) and the filter itself (staged on
// numpy arrays and resident on device addresses). Backend-neutral, registered by every GPU
// module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: lfilter_pack_resident, lfilter_staged, lfilter_resident.
void init_lfilter_defs(pybind11::module_& m);

}  // namespace wispen
