// The _nvrun extension module: the GPU operations on numpy arrays and device addresses through
// the CUDA driver API and NVRTC. This file is the module's definition and its table of
// contents. The definition is multi-phase: the initialisation function checks the interpreter
// and returns the definition; the exec slot runs the module body once per interpreter (an
// import after the module was dropped from sys.modules gets the same, populated module back).
// The module keeps no state of its own; the driver binding, contexts, caches, pools, hints and
// flags are process-wide and created on first use, so importing touches no driver.
//
// Every function runs with the interpreter lock held and never releases it; failures reach
// Python through pybind11's standard translation (invalid_argument, domain, length and range
// errors as ValueError, out_of_range as IndexError, overflow as OverflowError, bad_alloc as
// MemoryError, other standard exceptions as RuntimeError).
#include <pybind11/pybind11.h>

#include "bindings/gpu_module_definition.h"
#include "bindings/operation_functions.h"
#include "bindings/runtime_control_functions.h"
#include "cuda/nvrun/device_functions.h"

namespace py = pybind11;

namespace wispen {
namespace {

constexpr const char* kNvrunDoc = "wispen CUDA runtime for numpy arrays (driver API + NVRTC)";

// The module body: the functions in the module's fixed order.
void init_nvrun_module(py::module_& m) {
  m.doc() = py::str(kNvrunDoc);
  add_device_functions(m);           // abi_version ... nvrtc_version
  add_runtime_control_functions(m);  // set_deterministic, drain_pool, clear_tables
  add_operation_functions(m);        // fft_staged ... the autotuning functions
}

}  // namespace
}  // namespace wispen

namespace {

int exec_nvrun_module(PyObject* module) {
  return wispen::exec_module_body_once(module, &wispen::init_nvrun_module);
}

}  // namespace

PYBIND11_PLUGIN_IMPL(_nvrun) {
  return wispen::define_module("_nvrun", &exec_nvrun_module);
}
