// The multi-phase definition the GPU modules share. The initialisation function checks the
// interpreter and returns the definition; the exec slot runs the module body once per
// interpreter (an import after the module was dropped from sys.modules gets the same,
// populated module back); subinterpreters are refused. Only module entry files include this.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/interpreter_version.h"

namespace wispen {

// The exec slot's work: runs `body` on the module unless this interpreter already completed it.
inline int exec_module_body_once(PyObject* module, void (*body)(pybind11::module_&)) {
  namespace py = pybind11;
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    if (py::detail::get_cached_module(m.attr("__spec__").attr("name")) == nullptr) {
      body(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return -1;
}

// The initialisation function's work for module `name` with exec slot `exec`: an ImportError
// when the interpreter is not the one the module was compiled for, else the definition.
inline PyObject* define_module(const char* name, int (*exec)(PyObject*)) {
  namespace py = pybind11;
  const char* compiled =
      PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (!interpreter_version_matches(compiled, runtime)) {
    const std::string message = interpreter_mismatch_message(compiled, runtime);
    PyErr_SetString(PyExc_ImportError, message.c_str());
    return nullptr;
  }
  try {
    py::detail::ensure_internals();
    // create (pybind11's cached creation), exec, not for subinterpreters, end.
    static py::detail::slots_array slots =
        py::detail::init_slots(exec, py::multiple_interpreters::not_supported());
    static PyModuleDef definition{PyModuleDef_HEAD_INIT, name,    nullptr, 0,      nullptr,
                                  slots.data(),          nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&definition);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

}  // namespace wispen
