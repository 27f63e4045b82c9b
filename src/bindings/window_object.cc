// Window objects to WindowSpec. A failed numpy conversion is cleared and reported with our own
// message: the caller passed something that is not a window, whatever numpy thinks of it.
#include "bindings/window_object.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "common/checks.h"
#include "common/modes/window_kind.h"

namespace py = pybind11;

namespace wispen {
namespace {

using Samples = py::array_t<double, py::array::c_style | py::array::forcecast>;

Samples window_samples(const py::handle& window) {
  Samples samples = Samples::ensure(window);  // clears numpy's error when it fails
  check_arg(samples && samples.ndim() == 1, "window must be a name or a 1-D float array");
  return samples;
}

}  // namespace

WindowSpec window_spec_from_object(const py::handle& window) {
  if (py::isinstance<py::str>(window)) {
    return WindowSpec{parse_window_kind(window.cast<std::string>()), {}};
  }
  const Samples samples = window_samples(window);
  const double* data = samples.data();
  return WindowSpec{WindowKind::kHann, std::vector<double>(data, data + samples.shape(0))};
}

std::uint64_t window_cache_tag(const py::handle& window) {
  if (py::isinstance<py::str>(window)) {
    return static_cast<std::uint64_t>(parse_window_kind(window.cast<std::string>())) + 1000;
  }
  const Samples samples = window_samples(window);
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
  std::uint64_t h = 0x14650fb0739d0383ull;  // FNV-1a-64, this system's offset basis
  for (py::ssize_t i = 0; i < samples.shape(0) * 8; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace wispen
