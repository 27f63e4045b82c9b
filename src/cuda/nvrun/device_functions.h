// The first functions of _nvrun: the interface revision and what the CUDA driver and NVRTC of
// this machine offer (availability, device count, names and architectures, the compiler
// version). They ask the driver and compiler bindings directly and never select a device,
// compile or launch; driver errors in the queries become 0 or an empty string, and only a
// missing driver library is raised.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// The revision of the module's Python interface.
inline constexpr int kNvrunAbiVersion = 3;

// Registers, in this order: abi_version(), available(), nvrtc_available(), device_arch(dev=0),
// device_count(), device_name(dev=0), nvrtc_version().
void add_device_functions(pybind11::module_& m);

}  // namespace wispen
