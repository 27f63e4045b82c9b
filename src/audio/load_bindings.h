// Python functions that read audio: load, load_bytes, load_wav_planar, info and info_bytes.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen::audio {

// Registers the loading functions on the module, in the module's registration order.
void add_loading_functions(pybind11::module_& m);
void add_info_functions(pybind11::module_& m);

}  // namespace wispen::audio
