// resolve_window: the n_fft samples of a window argument, as the framed targets use them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/window_object.h"
#include "common/checks.h"
#include "engine/framed/windows.h"
#include "jax/module_functions.h"

namespace py = pybind11;

namespace wispen::jax {
namespace {

py::array_t<double> resolve_window_body(const py::object& window, std::int32_t n_fft) {
  const WindowSpec spec = window_spec_from_object(window);
  // An empty array has no samples, which the record cannot tell from a named window.
  if (!py::isinstance<py::str>(window) && spec.samples.empty() && n_fft >= 1) {
    check_arg(false,
              "window array must have win_length (" + std::to_string(n_fft) + ") samples, got 0");
  }
  const std::vector<double> values = build_window_f64(spec, n_fft, n_fft);
  py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

}  // namespace

void add_window_functions(py::module_& m) {
  m.def("resolve_window", &resolve_window_body, py::arg("window"), py::arg("n_fft"));
}

}  // namespace wispen::jax
