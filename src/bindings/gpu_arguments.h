// Python arguments of the GPU modules' functions as the shared GPU layer takes them: the window
// argument record and the dtype probe that picks the double or the float instance of a driver.
// Needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include "cuda_like/ops/window_tables.h"

namespace wispen {

// The window record of one call: the tag first (an invalid window fails here, before anything
// else), the name's kind, and a reader of the samples that converts the object again when a
// table must be built. The object is borrowed: the record is valid during the call only.
WindowArg window_arg_init(const pybind11::handle& window);

// Whether a *_staged function should run its double instance: true for float64 and complex128
// input, false for other dtypes and for objects numpy cannot convert (the float instance then
// converts or refuses them). Throws pybind11::type_error "float16 input is not supported here;
// cast to float32" for float16.
bool wants_double_instance(const pybind11::handle& object);

}  // namespace wispen
