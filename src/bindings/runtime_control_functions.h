// The GPU modules' functions that steer the runtime rather than ask a device: the process-wide
// deterministic mode and the release of cached memory. Backend-neutral: they reach the backend
// only through gpu_backend.h, so every GPU module registers the same three.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: set_deterministic(on), drain_pool(), clear_tables().
void add_runtime_control_functions(pybind11::module_& m);

}  // namespace wispen
