// The _jaxbridge extension module: a table of contents of its Python functions. The processor
// check runs before anything else so that a machine without AVX2/FMA gets an ImportError
// instead of an illegal instruction later.
#include <pybind11/pybind11.h>

#include "bindings/module_startup.h"
#include "jax/module_functions.h"

namespace py = pybind11;

PYBIND11_MODULE(_jaxbridge, m, py::multiple_interpreters::not_supported()) {
  wispen::run_module_startup("_jaxbridge");
  m.doc() = "wispen typed XLA FFI bridge over the shared engine kernels";
  wispen::jax::add_info_functions(m);
  wispen::jax::add_window_functions(m);
  wispen::jax::add_registry_functions(m);
  wispen::jax::add_tuning_functions(m);
  wispen::jax::add_cqt_registry_functions(m);
  wispen::jax::add_handler_functions(m);
}
