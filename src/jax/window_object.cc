// Window objects to WindowSpec. A failed numpy conversion is cleared and reported with our own
// message: the caller passed something that is not a window, whatever numpy thinks of it.
#include "jax/window_object.h"

#include <pybind11/numpy.h>

#include <string>

#include "common/checks.h"
#include "common/modes/window_kind.h"

namespace py = pybind11;

namespace wispen::jax {

WindowSpec window_spec_from_object(const py::handle& window) {
  if (py::isinstance<py::str>(window)) {
    return WindowSpec{parse_window_kind(window.cast<std::string>()), {}};
  }
  using Samples = py::array_t<double, py::array::c_style | py::array::forcecast>;
  const Samples samples = Samples::ensure(window);
  check_arg(samples && samples.ndim() == 1, "window must be a name or a 1-D float array");
  const double* data = samples.data();
  return WindowSpec{WindowKind::kHann, std::vector<double>(data, data + samples.shape(0))};
}

}  // namespace wispen::jax
