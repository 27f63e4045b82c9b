// Window objects to WindowSpec. A failed numpy conversion is cleared and reported with our own
// message: the caller passed something that is not a window, whatever numpy thinks of it.
#include "jax/window_object.h"

#include <pybind11/numpy.h>

#include <stdexcept>

namespace py = pybind11;

namespace wispen::jax {

WindowSpec window_spec_from_object(const py::handle& window) {
  if (py::isinstance<py::str>(window)) {
    return WindowSpec{window_code_from_name(window.cast<std::string>()), {}};
  }
  using Samples = py::array_t<double, py::array::c_style | py::array::forcecast>;
  const Samples samples = Samples::ensure(window);
  if (!samples || samples.ndim() != 1) {
    throw std::invalid_argument("window must be a name or a 1-D float array");
  }
  const double* data = samples.data();
  return WindowSpec{0, std::vector<double>(data, data + samples.shape(0))};
}

}  // namespace wispen::jax
