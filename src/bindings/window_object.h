// Window arguments as Python objects: a window name (str) or a 1-D array of samples. Shared by
// the modules that take windows from Python (the CPU bridge and the GPU modules); needs the
// interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "engine/framed/windows.h"

namespace wispen {

// A str names a window; any other object must convert to a 1-D float64 array, whose values
// become the samples. Throws std::invalid_argument otherwise.
WindowSpec window_spec_from_object(const pybind11::handle& window);

// The window's fingerprint: the name's code + 1000, or the FNV-1a-64 hash of the samples as
// float64 (so an int or float32 array has the tag of the float64 array of the same values).
// Fails as window_spec_from_object.
std::uint64_t window_cache_tag(const pybind11::handle& window);

}  // namespace wispen
