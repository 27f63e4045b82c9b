/*
 * Reads Python arguments for the GPU bindings: a window becomes a tag plus either a named kind or
 * a deferred sample reader, and an array's dtype decides between double and float.
 */
#include "bindings/gpu_arguments.h"

#include <pybind11/numpy.h>

#include <string>

#include "bindings/window_object.h"

namespace py = pybind11;

namespace wispen {

WindowArg window_arg_init(const py::handle& window) {
  WindowArg arg;
  arg.tag = window_cache_tag(window);
  if (py::isinstance<py::str>(window)) {
    arg.kind = parse_window_kind(window.cast<std::string>());
  } else {
    // Captures the handle without owning it, so the reader must not outlive the call.
    arg.read_samples = [window] { return window_spec_from_object(window); };
  }
  return arg;
}

bool wants_double_instance(const py::handle& object) {
  // numpy's generic conversion, asking only for an array; a failure is cleared by ensure.
  const py::array array = py::array::ensure(object);
  if (!array) return false;
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  const py::ssize_t size = dtype.itemsize();
  if (kind == 'f' && size == 2) {
    throw py::type_error("float16 input is not supported here; cast to float32");
  }
  // Kind matters as well as size: complex64 also has 8 bytes.
  return (kind == 'f' && size == 8) || (kind == 'c' && size == 16);
}

}  // namespace wispen
