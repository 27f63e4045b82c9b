// The GPU operations both GPU modules register after their own device and runtime-control
// functions: one table, so that _nvrun and _amdrun offer the same functions in the same order
// with the same keywords and defaults. Backend-neutral: the registrations reach the backend only
// through gpu_backend.h, compiled once per module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers the operation families in the modules' fixed order (fft_staged first, the
// autotuning functions last).
void add_operation_functions(pybind11::module_& m);

}  // namespace wispen
