// Python functions over sample arrays: resample, downmix and to_float32.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen::audio {

// Registers resample, downmix and to_float32 on the module.
void add_conversion_functions(pybind11::module_& m);

}  // namespace wispen::audio
