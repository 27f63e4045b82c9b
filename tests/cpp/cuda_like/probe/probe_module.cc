// _cuda_like_probe: the parts of the shared GPU layer that take Python objects, exposed for the
// Python tests, over the stand-in CUDA driver (whose path `standin_path` gives; the test sets
// WISPEN_CUDA_PATH to it before the first device call). Tables are read back as numpy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/gpu_arguments.h"
#include "bindings/window_object.h"
#include "cuda_like/tables.h"
#include "cuda_like/tune.h"

namespace py = pybind11;

namespace {

using wispen::devptr_t;

template <typename T>
py::array_t<T> read_back(devptr_t p, std::size_t count) {
  py::array_t<T> out(static_cast<py::ssize_t>(count));
  wispen::check_gpu_result(wispen::memcpyDtoH(out.mutable_data(), p, count * sizeof(T)), "probe", 0,
                           "memcpyDtoH", nullptr);
  return out;
}

py::array window_table(const py::handle& window, std::int32_t n_fft, bool wide) {
  wispen::ensure_device(0);
  const wispen::WindowArg arg = wispen::window_arg_init(window);
  if (wide) return read_back<double>(wispen::window_table_f64(arg, n_fft), n_fft);
  return read_back<float>(wispen::window_table_f32(arg, n_fft), n_fft);
}

wispen::ArrayTable array_table_named(const std::string& name) {
  for (int i = 0; i < wispen::kArrayTableCount; ++i) {
    const auto instance = static_cast<wispen::ArrayTable>(i);
    if (name == wispen::array_table_name(instance)) return instance;
  }
  throw py::value_error("no array table " + name);
}

// The array table of `instance` for `key`, read back as its element type; also returns the
// device address so a test can tell a hit from an upload.
py::tuple array_table(const std::string& instance, const std::string& key, const py::array& a) {
  wispen::ensure_device(0);
  const wispen::ArrayTable which = array_table_named(instance);
  wispen::HostArray host;
  host.data = a.data();
  host.kind = a.dtype().kind();
  host.itemsize = static_cast<std::size_t>(a.itemsize());
  host.count = static_cast<std::size_t>(a.size());
  host.c_contiguous = (a.flags() & py::array::c_style) != 0;
  const devptr_t p = wispen::array_device_table(which, key, host);
  py::array values;
  if (instance.find("class") != std::string::npos) {
    values = read_back<std::uint32_t>(p, host.count);
  } else if (instance.ends_with("_f32")) {
    values = read_back<float>(p, host.count);
  } else {
    values = read_back<double>(p, host.count);
  }
  return py::make_tuple(p, values);
}

py::array_t<std::uint16_t> to_half(const py::array_t<float, py::array::c_style>& floats) {
  const std::vector<std::uint16_t> halves =
      wispen::to_half_vector(std::span<const float>(floats.data(), floats.size()));
  py::array_t<std::uint16_t> out(static_cast<py::ssize_t>(halves.size()));
  std::copy(halves.begin(), halves.end(), out.mutable_data());
  return out;
}

}  // namespace

void add_planning_probe(py::module_& m);    // planning_probe.cc
void add_fft_kernel_probe(py::module_& m);  // fft_kernel_probe.cc
void add_bluestein_probe(py::module_& m);   // bluestein_probe.cc

PYBIND11_MODULE(_cuda_like_probe, m) {
  m.doc() = "Test probe of the shared GPU layer (not part of wispen).";
  m.def("standin_path", [] { return std::string(WISPEN_TEST_CUDA_STANDIN); });
  m.def("wants_double_instance", &wispen::wants_double_instance);
  m.def("window_cache_tag", &wispen::window_cache_tag);
  m.def("window_table", &window_table);
  m.def("array_table", &array_table);
  m.def("to_half", &to_half);
  m.def("shape_hint_key", &wispen::shape_hint_key);
  add_planning_probe(m);
  add_fft_kernel_probe(m);
  add_bluestein_probe(m);
}
