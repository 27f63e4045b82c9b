// Python functions over the module's worker-count setting: set_num_threads, get_num_threads.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen::audio {

// Registers set_num_threads and get_num_threads on the module.
void add_thread_functions(pybind11::module_& m);

}  // namespace wispen::audio
