// The first functions of _amdrun: the interface revision and what the HIP runtime and hipRTC of
// this machine offer (availability, the compiler and its version, device architectures, count
// and names). They ask the bindings directly and never select a device, compile or launch;
// failed queries become 0 or an empty string, and only a missing runtime library is raised.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// The revision of the module's Python interface (the same interface as _nvrun's).
inline constexpr int kAmdrunAbiVersion = 3;

// Registers, in this order: abi_version(), available(), hiprtc_available(), hiprtc_version(),
// device_arch(dev=0), device_count(), device_name(dev=0).
void add_device_functions(pybind11::module_& m);

}  // namespace wispen
