/*
 * Turns the Python side of a constant-Q plan (octave list, taps, chroma classes) into checked host
 * arrays, and those into device tables and octave records. The forward functions read everything
 * once into a CqtPlanInput, which is checked and then handed to the table and plan overloads. The
 * overloads taking Python objects convert their argument anew on each call and make fewer checks.
 * Records and host views hold raw pointers into numpy arrays, so the owning arrays must stay alive
 * until the tables are built.
 */
#include "bindings/cqt_plan_arguments.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/cqt/cqt_driver.h"
#include "cuda_like/tables.h"

namespace py = pybind11;

namespace wispen {
namespace {

using staged::CArray;
using staged::convert;

using CqtOctaveItem = CqtPlanInput::Item;

// The refusal "cqt: octave <i>: <what>"; the text is built only for a refused item.
[[noreturn]] void refuse_item(std::size_t i, const char* what) {
  throw std::invalid_argument("cqt: octave " + std::to_string(i) + ": " + what);
}

// Fills o from one (level, hop, n_fft, row_lo, re, im) item. The converted arrays are stored in o
// itself because o.view ends up pointing into them.
void read_octave_item(const py::handle& item, std::size_t i, CqtOctaveItem& o) {
  // A tuple is only borrowed; another sequence, such as a list of six values, is first turned into
  // a new tuple.
  const py::tuple t = py::isinstance<py::tuple>(item)
                          ? py::reinterpret_borrow<py::tuple>(item)
                          : py::tuple(py::reinterpret_borrow<py::object>(item));
  if (t.size() != 6) refuse_item(i, "expected (level, hop, n_fft, row_lo, re, im)");
  // The arrays are held as double for either precision; the Real of cqt_plan_tables selects the
  // table type later.
  o.re = convert<double>(t[4]);
  o.im = convert<double>(t[5]);
  try {
    o.view.level = t[0].cast<std::int32_t>();
    o.view.hop = t[1].cast<std::int32_t>();
    o.view.n_fft = t[2].cast<std::int32_t>();
    o.view.row_lo = t[3].cast<std::int32_t>();
  } catch (const py::cast_error&) {
    // A float, or an integer past 32 bits: the binding library's integer conversion refuses it.
    throw py::type_error("cqt: octave " + std::to_string(i) +
                         ": level, hop, n_fft and row_lo must be 32-bit integers");
  }
  // pybind11's checked axis access: IndexError "invalid axis: 1 (ndim = 1)" for a 1-D bank.
  o.view.rows = o.re.shape(0);
  o.view.cols = o.re.shape(1);
  // A 1-D re has already been stopped by shape(1) above, so what this test catches is three or
  // more dimensions.
  if (o.re.ndim() != 2) refuse_item(i, "re must be a 2-D (rows, n_fft/2 + 1) array");
  // The ndim test comes first so that shape(1) is never asked of a 1-D im.
  if (!(o.im.ndim() == 2 && o.im.shape(0) == o.view.rows && o.im.shape(1) == o.view.cols)) {
    refuse_item(i, "im must have the shape of re");
  }
  o.view.re = o.re.data();
  o.view.im = o.im.data();
}

// The converted items of a list and their views (the views point into the items' arrays).
void read_octave_items(const py::list& octaves, CqtPlanInput& r) {
  const std::size_t n = octaves.size();
  // Sized before the loop so that each item is filled in place. An empty list leaves both vectors
  // empty and raises nothing here.
  r.items.resize(n);
  for (std::size_t i = 0; i < n; ++i) read_octave_item(octaves[i], i, r.items[i]);
  r.views.resize(n);
  for (std::size_t i = 0; i < n; ++i) r.views[i] = r.items[i].view;
}

// The converted arrays live in the local input and are released on return, so the records handed
// back must not depend on the host views.
template <typename Real>
std::vector<CqtOctave> cqt_plan_upload(const py::list& octaves, const std::string& key_base) {
  CqtPlanInput input;
  read_octave_items(octaves, input);
  return cqt_plan_tables<Real>(input.views, key_base);
}

// Both taps paths go through this one test, which counts elements after conversion: 63 are
// refused, 64 accepted.
CArray<double> cqt_checked_taps(const py::object& taps) {
  CArray<double> a = convert<double>(taps);
  check_arg<std::invalid_argument>(a.size() >= 64, "cqt: taps must hold at least 64 values");
  return a;
}

// Describes the array without owning it, so the caller must keep it alive while the view is in
// use. The count is in elements, not bytes: 64 doubles give kind 'f', itemsize 8 and count 64.
HostArray cqt_host_view(const py::array& a) {
  HostArray h;
  h.data = a.data();
  h.kind = a.dtype().kind();
  h.itemsize = static_cast<std::size_t>(a.itemsize());
  h.count = static_cast<std::size_t>(a.size());
  h.c_contiguous = (a.flags() & py::array::c_style) != 0;
  return h;
}

// The converted array is kept in a named local because the view passed to array_device_table
// points into it.
devptr_t cqt_taps_upload(ArrayTable instance, const py::object& taps, const std::string& key_base) {
  const CArray<double> a = cqt_checked_taps(taps);
  return array_device_table(instance, key_base + "_taps", cqt_host_view(a));
}

// The checks of the shape fields, as the forward core makes them.
void check_levels(const std::vector<CqtOctaveArrays>& views, std::int64_t batch,
                  std::int64_t length, std::int32_t n_levels, std::int32_t n_bins,
                  std::int64_t frames) {
  // Temporary records that carry shape fields only; they serve the check and are then dropped, so
  // no device table is needed to validate a call.
  std::vector<CqtOctave> shapes(views.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const CqtOctaveArrays& v = views[i];
    shapes[i].level = v.level;
    shapes[i].hop = v.hop;
    shapes[i].n_fft = v.n_fft;
    shapes[i].row_lo = v.row_lo;
    shapes[i].rows = static_cast<std::int32_t>(v.rows);
  }
  cqt_checked_levels(batch, length, n_levels, shapes, n_bins, frames);
}

}  // namespace

// All work here is on the host. The order settles which error a caller sees first: the form of the
// octave items, then the octave checks, the taps and finally the levels against batch, length,
// n_bins and frames.
CqtPlanInput cqt_read_plan_arguments(const py::list& octaves, const py::object& taps,
                                     std::int64_t batch, std::int64_t length, std::int32_t n_levels,
                                     std::int32_t n_bins, std::int64_t frames) {
  CqtPlanInput input;
  read_octave_items(octaves, input);
  cqt_check_octaves(input.views);
  input.taps = cqt_checked_taps(taps);
  // The shape fields of the records are all the core's checks read.
  check_levels(input.views, batch, length, n_levels, n_bins, frames);
  return input;
}

// Runs the same checks for their exceptions alone and discards the converted arrays.
void cqt_check_plan_arguments(const py::list& octaves, const py::object& taps, std::int64_t batch,
                              std::int64_t length, std::int32_t n_levels, std::int32_t n_bins,
                              std::int64_t frames) {
  cqt_read_plan_arguments(octaves, taps, batch, length, n_levels, n_bins, frames);
}

// Uses the views already read, so nothing is converted a second time; input must stay alive during
// the call.
std::vector<CqtOctave> cqt_plan_build_f64(const CqtPlanInput& input, const std::string& key_base) {
  return cqt_plan_tables<double>(input.views, key_base);
}

std::vector<CqtOctave> cqt_plan_build_f32(const CqtPlanInput& input, const std::string& key_base) {
  return cqt_plan_tables<float>(input.views, key_base);
}

// Uses the same instance and "_taps" key as the overload taking a Python object, so both name the
// same table.
devptr_t cqt_taps_table_f64(const CqtPlanInput& input, const std::string& key_base) {
  return array_device_table(ArrayTable::kCqtTapsF64, key_base + "_taps", cqt_host_view(input.taps));
}

devptr_t cqt_taps_table_f32(const CqtPlanInput& input, const std::string& key_base) {
  return array_device_table(ArrayTable::kCqtTapsF32, key_base + "_taps", cqt_host_view(input.taps));
}

// Only prec 2 gets "_8"; half and full precision both get "_4". For example "p" becomes "p_8" for
// prec 2 and "p_4" for prec 0 or 1.
std::string cqt_key_base(const std::string& plan_key, int prec) {
  return plan_key + (prec == 2 ? "_8" : "_4");
}

// Reads the octave items itself, with the form checks of read_octave_item but without
// cqt_check_octaves or the level checks.
std::vector<CqtOctave> cqt_plan_build_f64(const py::list& octaves, const std::string& key_base) {
  return cqt_plan_upload<double>(octaves, key_base);
}

std::vector<CqtOctave> cqt_plan_build_f32(const py::list& octaves, const std::string& key_base) {
  return cqt_plan_upload<float>(octaves, key_base);
}

devptr_t cqt_taps_table_f64(const py::object& taps, const std::string& key_base) {
  return cqt_taps_upload(ArrayTable::kCqtTapsF64, taps, key_base);
}

devptr_t cqt_taps_table_f32(const py::object& taps, const std::string& key_base) {
  return cqt_taps_upload(ArrayTable::kCqtTapsF32, taps, key_base);
}

// Does not check the values; check_chroma_classes has to be called first. The "_cls" suffix keeps
// the key apart from the taps under the same base.
devptr_t chroma_class_table(const py::object& classes, const std::string& key_base) {
  const CArray<std::int64_t> a = convert<std::int64_t>(classes);
  return array_device_table(ArrayTable::kChromaClass, key_base + "_cls", cqt_host_view(a));
}

// The size is compared first and the loop stops at the first bad class. With n_bins = 3 and
// n_chroma = 12, classes 0, 11, 12 fail at the 12, and two classes fail on size alone. An empty
// array passes when n_bins is 0.
void check_chroma_classes(const py::object& classes, std::int32_t n_bins, std::int32_t n_chroma) {
  const CArray<std::int64_t> a = convert<std::int64_t>(classes);
  bool ok = a.size() == n_bins;
  for (py::ssize_t i = 0; ok && i < a.size(); ++i) ok = a.data()[i] >= 0 && a.data()[i] < n_chroma;
  check_arg<std::invalid_argument>(ok,
                                   "chroma: classes must hold one class in [0, n_chroma) per bin");
}

}  // namespace wispen
