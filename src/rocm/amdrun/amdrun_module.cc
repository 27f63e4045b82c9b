// The _amdrun extension module: the GPU layer on AMD devices through the HIP runtime and
// hipRTC, both found at run time. This file is the module's definition and its table of
// contents. The definition is multi-phase, as _nvrun's: the initialisation function checks the
// interpreter and returns the definition; the exec slot runs the module body once per
// interpreter. The module keeps no state of its own and importing touches no runtime.
//
// Every function runs with the interpreter lock held and never releases it; failures reach
// Python through pybind11's standard translation.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/interpreter_version.h"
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
}

}  // namespace
}  // namespace wispen

namespace {

// The exec slot: runs the module body unless this interpreter already completed the module.
int exec_amdrun_module(PyObject* module) {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    if (py::detail::get_cached_module(m.attr("__spec__").attr("name")) == nullptr) {
      wispen::init_amdrun_module(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return -1;
}

}  // namespace

PYBIND11_PLUGIN_IMPL(_amdrun) {
  const char* compiled =
      PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (!wispen::interpreter_version_matches(compiled, runtime)) {
    const std::string message = wispen::interpreter_mismatch_message(compiled, runtime);
    PyErr_SetString(PyExc_ImportError, message.c_str());
    return nullptr;
  }
  try {
    py::detail::ensure_internals();
    // create (pybind11's cached creation), exec, not for subinterpreters, end.
    static py::detail::slots_array slots =
        py::detail::init_slots(&exec_amdrun_module, py::multiple_interpreters::not_supported());
    static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_amdrun", nullptr, 0,      nullptr,
                                  slots.data(),          nullptr,   nullptr, nullptr};
    return PyModuleDef_Init(&definition);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}
