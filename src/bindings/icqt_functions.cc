/*
 * Exposes two ways of inverting a constant-Q transform, each in a host-array form and a
 * device-address form. The direct pair parses the octave list into host-side dual tables and hands
 * them to the synthesis core. The conjugate-gradient pair meets in one shared body, which builds a
 * taps table and an octave plan under a key and then solves on the signal buffer. The staged forms
 * wrap these steps in conversion, upload and a copy back into a pinned array, with precision
 * chosen by C; the resident forms take it from prec.
 */
#include "bindings/icqt_functions.h"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/cqt_plan_arguments.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/cqt/icqt_cg_driver.h"
#include "cuda_like/ops/cqt/icqt_direct_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Source position of the staged direct inverse's copy back, as its error message names it.
constexpr int kIcqtDirectCopyOutLine = 690;
// The same for the copy back of the staged conjugate-gradient solve.
constexpr int kIcqtCgCopyOutLine = 748;

using staged::CArray;

// Octave i of an inverse plan list: a tuple (or a sequence converted to one) of shift, n_d,
// row_lo, rows and the dual table, a complex array read [k][j] (2-D, at least rows × half_d) or
// in C order (any other rank, at least rows·half_d values). Conversion errors propagate.
IcqtDualOctave icqt_octave_from(const py::handle& item, std::size_t i) {
  const py::tuple t = py::isinstance<py::tuple>(item)
                          ? py::reinterpret_borrow<py::tuple>(item)
                          : py::tuple(py::reinterpret_borrow<py::object>(item));
  // Five items are the minimum. Further items are ignored, and a shorter tuple reaches Python as
  // an IndexError that names the octave.
  if (t.size() < 5)
    throw py::index_error("icqt: octave " + std::to_string(i) +
                          " must hold (shift, n_d, row_lo, rows, table)");
  IcqtDualOctave o;
  o.shift = t[0].cast<std::int32_t>();
  o.n_d = t[1].cast<std::int32_t>();
  o.row_lo = t[2].cast<std::int32_t>();
  o.rows = t[3].cast<std::int32_t>();
  // The table is read as complex doubles whatever precision the transform runs in; the same octave
  // type goes to both the f32 and the f64 core.
  const CArray<std::complex<double>> table = staged::convert<std::complex<double>>(t[4]);
  // half_d is the length of a half spectrum: n_d = 8 gives 5 and n_d = 7 gives 4. Both values are
  // 64-bit so that rows * half_d below is not computed in 32 bits.
  const std::int64_t rows = o.rows, half_d = o.n_d / 2 + 1;
  const std::string at = "icqt: octave " + std::to_string(i) + ": ";
  // This must precede the size tests: a negative rows would satisfy both "at least" comparisons
  // and then turn into a huge count in reserve.
  check_arg(rows >= 1 && o.n_d >= 1, at + "rows and n_d must be at least 1");
  const std::complex<double>* v = table.data();
  if (table.ndim() == 2) {
    check_arg(table.shape(0) >= rows && table.shape(1) >= half_d,
              at + "dual table must be at least rows x (n_d/2+1) = " + std::to_string(rows) +
                  " x " + std::to_string(half_d));
    // The row step is the array's real width, which may exceed half_d. With rows = 2, n_d = 8 and
    // a table of shape (3, 6), row 1 is read from v[6] to v[10]; column 5 and the third row are
    // left out, and o.table ends as 10 packed values.
    const std::int64_t cols = table.shape(1);
    o.table.reserve(static_cast<std::size_t>(rows * half_d));
    for (std::int64_t k = 0; k < rows; ++k) {
      for (std::int64_t j = 0; j < half_d; ++j) o.table.push_back(v[k * cols + j]);
    }
  } else {
    // Without two axes there is no row width to follow, so the values are taken as already packed:
    // rows = 12 and n_d = 8 need 60, and anything after those is ignored.
    check_arg(table.size() >= rows * half_d,
              at + "dual table must hold rows * (n_d/2+1) = " + std::to_string(rows * half_d) +
                  " values, got " + std::to_string(table.size()));
    o.table.assign(v, v + rows * half_d);
  }
  return o;
}

// Keeps the list order. The index is passed down for error messages, and the first bad octave ends
// the whole conversion with its exception.
std::vector<IcqtDualOctave> icqt_octaves_from(const py::list& octaves) {
  std::vector<IcqtDualOctave> out;
  out.reserve(octaves.size());
  for (std::size_t i = 0; i < octaves.size(); ++i) out.push_back(icqt_octave_from(octaves[i], i));
  return out;
}

// Precision and octaves are dealt with on the host before the core is called. The octave list is
// parsed on every call, whether or not plan_key has been used before, so it must always be
// complete.
void icqt_direct_resident(std::uint64_t c_ptr, std::uint64_t y_ptr, std::int64_t batch,
                          std::int32_t n_bins, std::int64_t frames, std::int32_t hop,
                          std::int64_t length, const py::list& octaves, const std::string& plan_key,
                          std::int32_t prec, std::int32_t device, std::uint64_t stream) {
  check_arg(prec != 0, "icqt: half estimates compute in f32 - upcast the tensors");
  const std::vector<IcqtDualOctave> plan = icqt_octaves_from(octaves);
  const stream_t s = staged::as_stream(stream);
  // prec 2 runs in double; with 0 already refused, every other value runs in float.
  if (prec == 2) {
    icqt_direct_core_f64(c_ptr, y_ptr, batch, n_bins, frames, hop, length, plan, plan_key, device,
                         s);
  } else {
    icqt_direct_core_f32(c_ptr, y_ptr, batch, n_bins, frames, hop, length, plan, plan_key, device,
                         s);
  }
}

template <typename Real>
py::object icqt_direct_staged(const py::handle& C_in, std::int64_t length, std::int32_t n_bins,
                              std::int64_t frames, std::int32_t hop, const py::list& octaves,
                              const std::string& plan_key) {
  const CArray<std::complex<Real>> C = staged::convert<std::complex<Real>>(C_in);
  // n_bins and frames arrive separately from the array and must equal its last two axes exactly;
  // the batch size is read from the array itself.
  check_arg(C.ndim() == 3 && C.shape(1) == n_bins && C.shape(2) == frames,
            "icqt: expected C (batch, n_bins, frames)");
  const std::int64_t B = C.shape(0);
  const std::vector<IcqtDualOctave> plan = icqt_octaves_from(octaves);
  // The last of the host-side checks. C, the octaves and these arguments are all settled before
  // the device is touched or the result allocated.
  icqt_direct_check_arguments(B, n_bins, frames, hop, length, plan);
  ensure_device(0);
  py::object out =
      sizeof(Real) == 8 ? make_pinned_array_f64({B, length}) : make_pinned_array_f32({B, length});
  const std::size_t y_bytes =
      static_cast<std::size_t>(B) * static_cast<std::size_t>(length) * sizeof(Real);
  // Covers both an empty batch and a length of 0. The pinned array already has its (B, length)
  // shape, and no buffer is acquired and no core launched.
  if (y_bytes == 0) return out;
  // C.size() counts complex values, so the element size is two Reals: 8 bytes in float, 16 in
  // double.
  const DeviceBuffer dc =
      staged::upload(C.data(), static_cast<std::size_t>(C.size()), 2 * sizeof(Real));
  const DeviceBuffer dy(device_acquire(y_bytes, nullptr), nullptr);
  icqt_direct_core<Real>(dc.p, dy.p, B, n_bins, frames, hop, length, plan, plan_key, 0, nullptr);
  void* host = py::reinterpret_borrow<py::array>(out).mutable_data();
  check_gpu_result(memcpyDtoH(host, dy.p, y_bytes), kCqtSource, kIcqtDirectCopyOutLine,
                   "memcpyDtoH(y.mutable_data(), dy.p, (size_t)B * Tlen * sizeof(T))", nullptr);
  return out;
}

// The CG body both forms share: device, key base, taps table, plan, core.
void icqt_cg_body(devptr_t c, devptr_t y, std::int64_t batch, std::int64_t length,
                  std::int32_t n_levels, const py::list& octaves, const py::object& taps,
                  const std::string& plan_key, std::int32_t n_bins, std::int64_t frames,
                  std::int32_t n_iter, std::int32_t prec, std::int32_t device, stream_t stream) {
  // Must stay first: the taps table built below is already a device address, and it is made before
  // the core is reached.
  ensure_device(device);
  // The key depends on prec as well as plan_key, and the taps table and the octave plan are both
  // built under it. The builders called below must match the precision that went into the key.
  const std::string key = cqt_key_base(plan_key, prec);
  // This branch treats every prec other than 2 as float, including 0. Refusing half is therefore
  // up to the callers: the resident form checks for it, and the staged form passes just 1 or 2.
  if (prec == 2) {
    const devptr_t tt = cqt_taps_table_f64(taps, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f64(octaves, key);
    icqt_cg_core_f64(c, y, batch, length, n_levels, plan, tt, n_bins, frames, n_iter, device,
                     stream);
  } else {
    const devptr_t tt = cqt_taps_table_f32(taps, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f32(octaves, key);
    icqt_cg_core_f32(c, y, batch, length, n_levels, plan, tt, n_bins, frames, n_iter, device,
                     stream);
  }
}

void icqt_cg_resident(std::uint64_t c_ptr, std::uint64_t y_ptr, std::int64_t batch,
                      std::int64_t length, std::int32_t n_levels, const py::list& octaves,
                      const py::object& taps, const std::string& plan_key, std::int32_t n_bins,
                      std::int64_t frames, std::int32_t n_iter, std::int32_t prec,
                      std::int32_t device, std::uint64_t stream) {
  // Checked here because the shared body would run prec 0 through its float branch without
  // complaint.
  check_arg(prec != 0, "icqt: half solves compute in f32 - upcast the tensors");
  icqt_cg_body(c_ptr, y_ptr, batch, length, n_levels, octaves, taps, plan_key, n_bins, frames,
               n_iter, prec, device, staged::as_stream(stream));
}

template <typename Real>
py::object icqt_cg_staged(const py::handle& C_in, const py::handle& y0_in, std::int32_t n_levels,
                          const py::list& octaves, const py::object& taps,
                          const std::string& plan_key, std::int32_t n_bins, std::int64_t frames,
                          std::int32_t n_iter) {
  const CArray<std::complex<Real>> C = staged::convert<std::complex<Real>>(C_in);
  const CArray<Real> y0 = staged::convert<Real>(y0_in);
  // y0 supplies the signal length, and its row count must equal C's batch. The copy back is sized
  // as B * L while dy is sized from y0, so this test is what keeps the two byte counts equal.
  check_arg(C.ndim() == 3 && C.shape(1) == n_bins && C.shape(2) == frames && y0.ndim() == 2 &&
                y0.shape(0) == C.shape(0),
            "icqt: expected C (batch, n_bins, frames) and y0 (batch, samples)");
  const std::int64_t B = C.shape(0), L = y0.shape(1);
  ensure_device(0);
  py::object out =
      sizeof(Real) == 8 ? make_pinned_array_f64({B, L}) : make_pinned_array_f32({B, L});
  const DeviceBuffer dc =
      staged::upload(C.data(), static_cast<std::size_t>(C.size()), 2 * sizeof(Real));
  // dy is loaded with y0 and is also the buffer the signal is read back from. The solve works on
  // this device copy, so the caller's y0 array keeps its values.
  const DeviceBuffer dy =
      staged::upload(y0.data(), static_cast<std::size_t>(y0.size()), sizeof(Real));
  // The octaves and taps are handed over unparsed, so errors in them surface after both uploads,
  // unlike in the direct form, which parses its octaves first.
  icqt_cg_body(dc.p, dy.p, B, L, n_levels, octaves, taps, plan_key, n_bins, frames, n_iter,
               sizeof(Real) == 8 ? 2 : 1, 0, nullptr);
  const std::size_t y_bytes =
      static_cast<std::size_t>(B) * static_cast<std::size_t>(L) * sizeof(Real);
  // The empty test sits after the solve here: with no rows or no samples the body is still called,
  // and just the copy back is skipped.
  if (y_bytes == 0) return out;
  void* host = py::reinterpret_borrow<py::array>(out).mutable_data();
  check_gpu_result(memcpyDtoH(host, dy.p, y_bytes), kCqtSource, kIcqtCgCopyOutLine,
                   "memcpyDtoH(y.mutable_data(), dy.p, (size_t)B * L * sizeof(T))", nullptr);
  return out;
}

}  // namespace

void add_icqt_functions(py::module_& m) {
  m.def(
      "icqt_cg_staged",
      [](const py::object& C, const py::object& y0, std::int32_t n_levels, const py::list& octaves,
         const py::object& taps, const std::string& plan_key, std::int32_t n_bins,
         std::int64_t frames, std::int32_t n_iter) -> py::array {
        // C alone picks the precision. A float64 y0 given with a single-precision C is converted
        // to float, and the result is float32.
        return py::array(staged::is_double_array(C)
                             ? icqt_cg_staged<double>(C, y0, n_levels, octaves, taps, plan_key,
                                                      n_bins, frames, n_iter)
                             : icqt_cg_staged<float>(C, y0, n_levels, octaves, taps, plan_key,
                                                     n_bins, frames, n_iter));
      },
      py::arg("C"), py::arg("y0"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
      py::arg("plan_key"), py::arg("n_bins"), py::arg("frames"), py::arg("n_iter"));
  // Names attach to the C++ parameters by position, so this list has to change together with the
  // signature of icqt_cg_resident.
  m.def("icqt_cg_resident", &icqt_cg_resident, py::arg("c_ptr"), py::arg("y_ptr"), py::arg("batch"),
        py::arg("length"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
        py::arg("plan_key"), py::arg("n_bins"), py::arg("frames"), py::arg("n_iter"),
        py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def("icqt_direct_resident", &icqt_direct_resident, py::arg("c_ptr"), py::arg("y_ptr"),
        py::arg("batch"), py::arg("n_bins"), py::arg("frames"), py::arg("hop"), py::arg("length"),
        py::arg("octaves"), py::arg("plan_key"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
  // length is an explicit argument because there is no starting signal to read it from; the
  // conjugate-gradient form takes it from y0's second axis.
  m.def(
      "icqt_direct_staged",
      [](const py::object& C, std::int64_t length, std::int32_t n_bins, std::int64_t frames,
         std::int32_t hop, const py::list& octaves, const std::string& plan_key) -> py::array {
        return py::array(
            staged::is_double_array(C)
                ? icqt_direct_staged<double>(C, length, n_bins, frames, hop, octaves, plan_key)
                : icqt_direct_staged<float>(C, length, n_bins, frames, hop, octaves, plan_key));
      },
      py::arg("C"), py::arg("length"), py::arg("n_bins"), py::arg("frames"), py::arg("hop"),
      py::arg("octaves"), py::arg("plan_key"));
}

}  // namespace wispen
