// Python functions that measure audio: peak_rms, loudness and loudness_range.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen::audio {

// Registers the level functions, in the module's registration order.
void add_level_functions(pybind11::module_& m);

}  // namespace wispen::audio
