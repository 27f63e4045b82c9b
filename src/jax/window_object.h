// Window arguments as Python objects: a window name (str) or a 1-D array of samples.
// Needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/framed/windows.h"

namespace wispen::jax {

// A str names a window; any other object must convert to a 1-D float64 array, whose values
// become the samples. Throws std::invalid_argument otherwise.
WindowSpec window_spec_from_object(const pybind11::handle& window);

}  // namespace wispen::jax
