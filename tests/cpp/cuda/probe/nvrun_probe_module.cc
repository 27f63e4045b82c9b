// _nvrun_probe: test hooks for the GPU modules' binding layer, over the stand-in CUDA driver
// (whose path `standin_path` gives; the test sets WISPEN_CUDA_PATH to it before the first device
// call). It registers the same runtime-control and shape-hint functions as _nvrun, so those act
// on this module's own copy of the process-wide state (pools, hint table) that the hooks read:
// the staged result arrays, a stand-in for a staged driver's last copy, the host transposes and
// the stored hints.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings/pinned_arrays.h"
#include "bindings/runtime_control_functions.h"
#include "bindings/shape_hint_functions.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace {

using Shape = std::vector<std::int64_t>;

// A result array as a staged driver makes it, with device 0 selected.
py::object pinned_array(const std::string& dtype, const Shape& shape, bool swapped) {
  wispen::ensure_device(0);
  if (dtype == "complex128") {
    return swapped ? wispen::make_pinned_array_c128_swapped(shape)
                   : wispen::make_pinned_array_c128(shape);
  }
  if (dtype == "complex64") {
    return swapped ? wispen::make_pinned_array_c64_swapped(shape)
                   : wispen::make_pinned_array_c64(shape);
  }
  if (dtype == "float64") {
    return swapped ? wispen::make_pinned_array_f64_swapped(shape)
                   : wispen::make_pinned_array_f64(shape);
  }
  if (dtype == "float32") {
    return swapped ? wispen::make_pinned_array_f32_swapped(shape)
                   : wispen::make_pinned_array_f32(shape);
  }
  throw py::value_error("no result array of dtype " + dtype);
}

// What a staged driver does after its resident core: the device result (here `x`, uploaded
// first) is copied with one memcpyDtoH into a fresh result array, and the device block goes
// back to the pool. A swapped result of a frame-major x (B, d2, d1) has shape (B, d1, d2).
py::object staged_copy(const py::array& x, bool swapped) {
  if ((x.flags() & py::array::c_style) == 0) throw py::value_error("x must be C-contiguous");
  Shape shape(x.shape(), x.shape() + x.ndim());
  if (swapped) {
    if (shape.size() != 3) throw py::value_error("x must be (B, d2, d1)");
    std::swap(shape[1], shape[2]);
  }
  wispen::ensure_device(0);
  const std::size_t bytes = static_cast<std::size_t>(x.nbytes());
  wispen::DeviceBuffer device(wispen::device_acquire(bytes, nullptr), nullptr);
  WISPEN_CHECK_GPU("probe", 1, wispen::memcpyHtoD(device.p, x.data(), bytes));
  py::object out = pinned_array(py::str(x.dtype()), shape, swapped);
  void* host = py::array(out).mutable_data();
  WISPEN_CHECK_GPU("probe", 2, wispen::memcpyDtoH(host, device.p, bytes));
  return out;
}

template <typename Real>
py::array_t<Real> transpose_last2(const py::array_t<Real, py::array::c_style>& x) {
  if (x.ndim() != 3) throw py::value_error("x must be (count, a, b)");
  const auto count = static_cast<std::size_t>(x.shape(0));
  const auto a = static_cast<std::size_t>(x.shape(1));
  const auto b = static_cast<std::size_t>(x.shape(2));
  std::vector<Real> out;
  if constexpr (std::is_same_v<Real, double>) {
    out = wispen::transpose_last2_f64(x.data(), count, a, b);
  } else {
    out = wispen::transpose_last2_f32(x.data(), count, a, b);
  }
  py::array_t<Real> result({x.shape(0), x.shape(2), x.shape(1)});
  std::memcpy(result.mutable_data(), out.data(), out.size() * sizeof(Real));
  return result;
}

// The hint stored under the key of these fields, as (ept, fpb, tpf, core, var), or None.
std::optional<py::tuple> find_shape_hint(std::int32_t op, std::int32_t n_fft, std::int32_t hop,
                                         bool center, std::int32_t prec, std::int32_t output,
                                         std::int32_t extra, std::int32_t device) {
  wispen::ShapeHint hint;
  const std::uint64_t key =
      wispen::shape_hint_key(op, n_fft, hop, center, prec, output, extra, device);
  if (!wispen::find_shape_hint(key, hint)) return std::nullopt;
  return py::make_tuple(hint.ept, hint.fpb, hint.tpf, hint.core, hint.var);
}

}  // namespace

PYBIND11_MODULE(_nvrun_probe, m) {
  m.doc() = "Test probe of the GPU modules' binding layer (not part of wispen).";
  m.def("standin_path", [] { return std::string(WISPEN_TEST_CUDA_STANDIN); });
  wispen::add_runtime_control_functions(m);
  wispen::add_shape_hint_functions(m);
  m.def("pinned_array", &pinned_array);
  m.def("staged_copy", &staged_copy);
  m.def("transpose_last2", &transpose_last2<double>);
  m.def("transpose_last2", &transpose_last2<float>);
  m.def("find_shape_hint", &find_shape_hint);
}
