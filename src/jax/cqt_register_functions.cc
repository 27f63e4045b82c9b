// cqt_register and icqt_register: Python fills the two halves of a constant-Q plan. Every
// argument is converted to native values with the registry unlocked (a conversion may run
// Python code that lets the interpreter lock go), then the half is built and installed; the
// registry's mutex is held only to see whether the half is filled and to install it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jax/ffi_cqt_registry.h"
#include "jax/module_functions.h"

namespace py = pybind11;

namespace wispen::jax {
namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// An octave item as a tuple: Python's tuple conversion of a sequence.
py::tuple as_tuple(const py::handle& item) {
  if (py::isinstance<py::tuple>(item)) return py::reinterpret_borrow<py::tuple>(item);
  return py::tuple(py::reinterpret_borrow<py::object>(item));
}

// Item i of an octave tuple as a 32-bit int; a missing item raises IndexError.
std::int32_t int_item(const py::tuple& t, std::size_t i) {
  const py::object item = t[i];
  return py::cast<std::int32_t>(item);
}

CqtOctaveArgs forward_octave(const py::handle& item) {
  const py::tuple t = as_tuple(item);
  CqtOctaveArgs o;
  o.level = int_item(t, 0);
  o.hop = int_item(t, 1);
  o.n_fft = int_item(t, 2);
  o.bin0 = int_item(t, 3);
  const DoubleArray re{py::object(t[4])};
  // Reading an axis the array lacks raises the binding's "invalid axis" IndexError.
  o.n_rows = re.shape(0);
  o.n_cols = re.shape(1);
  const DoubleArray im{py::object(t[5])};
  o.re.assign(re.data(), re.data() + std::min<py::ssize_t>(re.size(), o.n_rows * o.n_cols));
  o.im.assign(im.data(), im.data() + im.size());
  return o;
}

IcqtOctaveArgs inverse_octave(const py::handle& item) {
  const py::tuple t = as_tuple(item);
  IcqtOctaveArgs o;
  o.level = int_item(t, 0);
  o.n_fft = int_item(t, 1);
  o.bin0 = int_item(t, 2);
  o.n_rows = int_item(t, 3);
  const ComplexArray table{py::object(t[4])};
  o.table.assign(table.data(), table.data() + table.size());
  return o;
}

void cqt_register_body(const std::string& plan_key, std::int32_t n_levels, const py::list& octaves,
                       const py::object& taps, const py::object& classes, std::int32_t n_chroma) {
  // A filled half ignores the new arguments without converting them.
  if (cqt_forward_filled(plan_key)) return;
  const DoubleArray taps_array(taps);
  const std::vector<double> tap_values(taps_array.data(), taps_array.data() + taps_array.size());
  std::vector<CqtOctaveArgs> args;
  args.reserve(octaves.size());
  for (const py::handle item : octaves) args.push_back(forward_octave(item));
  std::optional<std::vector<std::int64_t>> class_values;
  if (!classes.is_none()) {
    const IndexArray c(classes);
    class_values.emplace(c.data(), c.data() + c.size());
  }
  cqt_install_forward(plan_key,
                      make_cqt_forward(n_levels, args, tap_values,
                                       class_values ? &*class_values : nullptr, n_chroma));
}

void icqt_register_body(const std::string& plan_key, const py::list& octaves) {
  if (cqt_inverse_filled(plan_key)) return;
  std::vector<IcqtOctaveArgs> args;
  args.reserve(octaves.size());
  for (const py::handle item : octaves) args.push_back(inverse_octave(item));
  cqt_install_inverse(plan_key, make_cqt_inverse(std::move(args)));
}

}  // namespace

void add_cqt_registry_functions(py::module_& m) {
  m.def("cqt_register", &cqt_register_body, py::arg("plan_key"), py::arg("n_levels"),
        py::arg("octaves"), py::arg("taps"), py::arg("classes") = py::none(),
        py::arg("n_chroma") = 0);
  m.def("icqt_register", &icqt_register_body, py::arg("plan_key"), py::arg("octaves"));
}

}  // namespace wispen::jax
