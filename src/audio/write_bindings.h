// Python entry points that write audio: save, save_bytes and the streaming class AudioWriter.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen::audio {

// Registers save and save_bytes, in the module's registration order.
void add_writing_functions(pybind11::module_& m);
// Registers the class AudioWriter (write, close).
void add_writer_class(pybind11::module_& m);

}  // namespace wispen::audio
