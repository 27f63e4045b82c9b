// The first thing a module's PYBIND11_MODULE body runs. It refuses a processor without AVX2
// and FMA with an ImportError (the engine would otherwise die on an illegal instruction at the
// first transform) and reads the module's thread-count setting from the environment. Only
// module entry files include this header; it is compiled without AVX2 flags.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/os/cpu_features.h"
#include "common/thread_settings.h"

namespace wispen {

// Load-time start-up of module `module_name` (e.g. "_audio"); throws pybind11::import_error.
inline void run_module_startup(const char* module_name) {
  if (!cpu_supports_avx2_fma()) {
    throw pybind11::import_error(std::string("wispen: ") + module_name +
                                 " needs a processor with AVX2 and FMA");
  }
  read_thread_setting();
}

}  // namespace wispen
