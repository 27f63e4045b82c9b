// The _amdrun extension module: the GPU layer on AMD devices through the HIP runtime and
// hipRTC, both found at run time. This file is the module's definition and its table of
// contents. The definition is multi-phase, as _nvrun's: the initialisation function checks the
// interpreter and returns the definition; the exec slot runs the module body once per
// interpreter. The module keeps no state of its own and importing touches no runtime.
//
// Every function runs with the interpreter lock held and never releases it; failures reach
// Python through pybind11's standard translation.
#include <pybind11/pybind11.h>

#include "bindings/gpu_module_definition.h"
#include "bindings/operation_functions.h"
#include "bindings/runtime_control_functions.h"
#include "rocm/amdrun/device_functions.h"

namespace py = pybind11;

namespace wispen {
namespace {

constexpr const char* kAmdrunDoc = "wispen ROCm runtime for numpy arrays (HIP + hipRTC)";

// The module body: the functions in the module's fixed order.
void init_amdrun_module(py::module_& m) {
  m.doc() = py::str(kAmdrunDoc);
  add_device_functions(m);           // abi_version ... device_name
  add_runtime_control_functions(m);  // set_deterministic, drain_pool, clear_tables
  add_operation_functions(m);        // fft_staged ... the autotuning functions, as in _nvrun
}

}  // namespace
}  // namespace wispen

namespace {

int exec_amdrun_module(PyObject* module) {
  return wispen::exec_module_body_once(module, &wispen::init_amdrun_module);
}

}  // namespace

PYBIND11_PLUGIN_IMPL(_amdrun) {
  return wispen::define_module("_amdrun", &exec_amdrun_module);
}
