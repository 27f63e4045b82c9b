// Python entry points that read audio incrementally: the function load_overlapped and the class
// AudioStream (read, read_into, seek and the read-only samplerate, channels and length).
#pragma once

#include <pybind11/pybind11.h>

namespace wispen::audio {

// Registers load_overlapped, in the module's registration order (after load_bytes).
void add_overlapped_function(pybind11::module_& m);
// Registers the class AudioStream (after AudioWriter).
void add_stream_class(pybind11::module_& m);

}  // namespace wispen::audio
