#include "bindings/cqt_plan_arguments.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/tables.h"

namespace py = pybind11;

namespace wispen {
namespace {

using staged::CArray;
using staged::convert;

// The six items of one octave as the plan builder reads them; the arrays keep the converted
// data alive until the tables are built.
struct CqtOctaveItem {
  CqtOctaveArrays view;
  CArray<double> re, im;
};

CqtOctaveItem read_octave_item(const py::handle& item, std::size_t i) {
  const py::tuple t = py::isinstance<py::tuple>(item)
                          ? py::reinterpret_borrow<py::tuple>(item)
                          : py::tuple(py::reinterpret_borrow<py::object>(item));
  const std::string at = "cqt: octave " + std::to_string(i) + ": ";
  check_arg<std::invalid_argument>(t.size() == 6,
                                   at + "expected (level, hop, n_fft, row_lo, re, im)");
  CqtOctaveItem o{{}, convert<double>(t[4]), convert<double>(t[5])};
  o.view.level = t[0].cast<std::int32_t>();
  o.view.hop = t[1].cast<std::int32_t>();
  o.view.n_fft = t[2].cast<std::int32_t>();
  o.view.row_lo = t[3].cast<std::int32_t>();
  // pybind11's checked axis access: IndexError "invalid axis: 1 (ndim = 1)" for a 1-D bank.
  o.view.rows = o.re.shape(0);
  o.view.cols = o.re.shape(1);
  check_arg<std::invalid_argument>(o.re.ndim() == 2,
                                   at + "re must be a 2-D (rows, n_fft/2 + 1) array");
  check_arg<std::invalid_argument>(
      o.im.ndim() == 2 && o.im.shape(0) == o.view.rows && o.im.shape(1) == o.view.cols,
      at + "im must have the shape of re");
  o.view.re = o.re.data();
  o.view.im = o.im.data();
  return o;
}

template <typename Real>
std::vector<CqtOctave> plan_build(const py::list& octaves, const std::string& key_base) {
  std::vector<CqtOctaveItem> items;
  items.reserve(octaves.size());
  for (std::size_t i = 0; i < octaves.size(); ++i) items.push_back(read_octave_item(octaves[i], i));
  std::vector<CqtOctaveArrays> views;
  views.reserve(items.size());
  for (const CqtOctaveItem& it : items) views.push_back(it.view);
  return cqt_plan_tables<Real>(views, key_base);
}

HostArray host_view(const py::array& a) {
  HostArray h;
  h.data = a.data();
  h.kind = a.dtype().kind();
  h.itemsize = static_cast<std::size_t>(a.itemsize());
  h.count = static_cast<std::size_t>(a.size());
  h.c_contiguous = (a.flags() & py::array::c_style) != 0;
  return h;
}

devptr_t taps_table(ArrayTable instance, const py::object& taps, const std::string& key_base) {
  const CArray<double> a = convert<double>(taps);
  // The half-band filters read taps[1] .. taps[63]; fewer values would be read past the table.
  check_arg<std::invalid_argument>(a.size() >= 64, "cqt: taps must hold at least 64 values");
  return array_device_table(instance, key_base + "_taps", host_view(a));
}

}  // namespace

std::string cqt_key_base(const std::string& plan_key, int prec) {
  return plan_key + (prec == 2 ? "_8" : "_4");
}

std::vector<CqtOctave> cqt_plan_build_f64(const py::list& octaves, const std::string& key_base) {
  return plan_build<double>(octaves, key_base);
}

std::vector<CqtOctave> cqt_plan_build_f32(const py::list& octaves, const std::string& key_base) {
  return plan_build<float>(octaves, key_base);
}

devptr_t cqt_taps_table_f64(const py::object& taps, const std::string& key_base) {
  return taps_table(ArrayTable::kCqtTapsF64, taps, key_base);
}

devptr_t cqt_taps_table_f32(const py::object& taps, const std::string& key_base) {
  return taps_table(ArrayTable::kCqtTapsF32, taps, key_base);
}

devptr_t chroma_class_table(const py::object& classes, const std::string& key_base) {
  const CArray<std::int64_t> a = convert<std::int64_t>(classes);
  return array_device_table(ArrayTable::kChromaClass, key_base + "_cls", host_view(a));
}

void check_chroma_classes(const py::object& classes, std::int32_t n_bins, std::int32_t n_chroma) {
  const CArray<std::int64_t> a = convert<std::int64_t>(classes);
  bool ok = a.size() == n_bins;
  for (py::ssize_t i = 0; ok && i < a.size(); ++i) ok = a.data()[i] >= 0 && a.data()[i] < n_chroma;
  check_arg<std::invalid_argument>(ok,
                                   "chroma: classes must hold one class in [0, n_chroma) per bin");
}

}  // namespace wispen
