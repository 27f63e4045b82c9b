/*
 * Binds the forward constant-Q transform and the chroma transform to Python, each in a staged form
 * for numpy arrays and a resident form for device addresses. A staged run converts and uploads the
 * batch, allocates the output on device 0, calls the same body as the resident form on the null
 * stream and copies the result into a pinned array. The bodies check their arguments first, then
 * select the device, fetch the tables and build the plan under one key base, and start the core of
 * the chosen precision.
 */
#include "bindings/cqt_functions.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/cqt_adjoint_functions.h"
#include "bindings/cqt_plan_arguments.h"
#include "bindings/icqt_functions.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "codegen/output_kind.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/cqt/chroma_driver.h"
#include "cuda_like/ops/cqt/cqt_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// The resident CQT body: argument checks, device, taps table, plan, core. prec 2 runs the double
// instance, 0 the float one with half input and output, every other value the float one in full
// precision.
void cqt_resident_body(std::uint64_t x, std::uint64_t out, std::int64_t batch, std::int64_t length,
                       std::int32_t n_levels, const py::list& octaves, const py::object& taps,
                       const std::string& plan_key, std::int32_t n_bins, std::int64_t frames,
                       const std::string& output, double eps, std::int32_t prec,
                       std::int32_t device, stream_t stream) {
  // Converts the octaves and taps once. The table and plan calls below read these arrays through
  // raw pointers, so input must outlive them. A bad argument throws here, before the device is
  // selected.
  const CqtPlanInput input =
      cqt_read_plan_arguments(octaves, taps, batch, length, n_levels, n_bins, frames);
  // The table calls take no device argument, so the device has to be selected before them.
  ensure_device(device);
  // Half and full precision (prec 0 and 1) get the same base and so share the float tables; prec 2
  // has a base of its own.
  const std::string key = cqt_key_base(plan_key, prec);
  if (prec == 2) {
    const devptr_t tt = cqt_taps_table_f64(input, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f64(input, key);
    // The two flags are fixed at 1 because the double instance is not offered with half input or
    // output.
    cqt_core_f64(x, out, batch, length, n_levels, plan, tt, n_bins, frames, output, eps, device,
                 stream, 1, 1, nullptr);
  } else {
    const devptr_t tt = cqt_taps_table_f32(input, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f32(input, key);
    // One value serves for both input and output, so this binding never mixes half on one side
    // with full on the other.
    const int full = prec != 0 ? 1 : 0;
    cqt_core_f32(x, out, batch, length, n_levels, plan, tt, n_bins, frames, output, eps, device,
                 stream, full, full, nullptr);
  }
}

// The resident chroma body: argument checks, device, class table, taps table, plan, core.
void chroma_resident_body(std::uint64_t x, std::uint64_t out, std::int64_t batch,
                          std::int64_t length, std::int32_t n_levels, const py::list& octaves,
                          const py::object& taps, const py::object& classes,
                          const std::string& plan_key, std::int32_t n_bins, std::int32_t n_chroma,
                          std::int64_t frames, std::int32_t prec, std::int32_t device,
                          stream_t stream) {
  // Tested apart from the classes: an empty class array with n_bins 0 has no element that could
  // fail the range test.
  check_arg<std::invalid_argument>(n_chroma >= 1, "chroma: n_chroma must be at least 1");
  // Also refuses a negative n_bins, which no array size can equal. It runs before the octaves are
  // converted, so a class error is reported ahead of an octave error.
  check_chroma_classes(classes, n_bins, n_chroma);
  const CqtPlanInput input =
      cqt_read_plan_arguments(octaves, taps, batch, length, n_levels, n_bins, frames);
  ensure_device(device);
  const std::string key = cqt_key_base(plan_key, prec);
  // Class indices are integers whatever the precision, so the table is fetched once, before the
  // branch.
  const devptr_t cls = chroma_class_table(classes, key);
  if (prec == 2) {
    const devptr_t tt = cqt_taps_table_f64(input, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f64(input, key);
    chroma_core_f64(x, out, batch, length, n_levels, plan, tt, cls, n_bins, n_chroma, frames,
                    device, stream);
  } else {
    const devptr_t tt = cqt_taps_table_f32(input, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f32(input, key);
    // The chroma core takes a single flag, 0 for half and 1 for full, where the CQT core takes
    // two.
    chroma_core_f32(x, out, batch, length, n_levels, plan, tt, cls, n_bins, n_chroma, frames,
                    device, stream, prec != 0 ? 1 : 0);
  }
}

// A zeroed block of `bytes` (at least one) on the null stream: rows no octave covers read 0.
DeviceBuffer cqt_zeroed_block(std::size_t bytes) {
  // An empty shape, for example frames = 0, asks for 0 bytes; acquiring one byte still gives the
  // core a buffer. The memset below keeps the true count.
  DeviceBuffer b(device_acquire(bytes > 0 ? bytes : 1, nullptr), nullptr);
  // The call is asynchronous, but the staged run starts the core on the same null stream, so the
  // clear is done before the core's work writes its rows. Moving either one to another stream
  // would lose that order.
  check_gpu_result(memsetD8Async(b.p, 0, bytes, nullptr), kCqtSource, 430,
                   "memsetD8Async(dout.p, 0, (size_t)B * n_bins * nf * oel, (stream_t)0)", nullptr);
  return b;
}

// Runs the transform on a (batch, samples) numpy array and returns a pinned array of shape (batch,
// n_bins, frames), real or complex according to output. Real is float or double and fixes the
// input conversion, the tables and the result type.
template <typename Real>
py::array cqt_staged_run(const py::object& y_obj, std::int32_t n_levels, const py::list& octaves,
                         const py::object& taps, const std::string& plan_key, std::int32_t n_bins,
                         std::int64_t frames, const std::string& output, double eps) {
  auto y = staged::convert<Real>(y_obj);
  // Must come before the shape reads, since asking a 1-D array for axis 1 would raise an
  // IndexError instead of this message.
  check_arg<std::invalid_argument>(y.ndim() == 2, "expected a 2-D (batch, samples) array");
  const std::int64_t B = y.shape(0), L = y.shape(1);
  // Both values are cast to size_t for the buffer size, where -1 would wrap to a huge count. The
  // body's own checks run only after the buffer has been allocated, too late to prevent that.
  check_arg<std::invalid_argument>(n_bins >= 0 && frames >= 0,
                                   "cqt: n_bins and frames must be non-negative");
  ensure_device(0);
  DeviceBuffer dx = staged::upload(y.data(), static_cast<std::size_t>(y.size()), sizeof(Real));
  // A complex result stores two reals per value, so this decides the element size here and the
  // dtype of the pinned array below.
  const bool cplx = codegen::parse_output_kind(output) == OutputKind::kComplex;
  const std::size_t oel = (cplx ? 2 : 1) * sizeof(Real);
  const std::int64_t dims[] = {B, n_bins, frames};
  // With B = 2, n_bins = 84, frames = 100 and complex float output, oel is 8 and the block takes 2
  // * 84 * 100 * 8 = 134400 bytes.
  const std::size_t bytes = static_cast<std::size_t>(B) * static_cast<std::size_t>(n_bins) *
                            static_cast<std::size_t>(frames) * oel;
  // Cleared before the body runs, because the body does not clear its output itself.
  DeviceBuffer dout = cqt_zeroed_block(bytes);
  // An 8-byte Real gives prec 2 and a 4-byte one prec 1, so a staged call never takes the half
  // path. Device 0 and the null stream match the ones the two buffers were made on.
  cqt_resident_body(dx.p, dout.p, B, L, n_levels, octaves, taps, plan_key, n_bins, frames, output,
                    eps, sizeof(Real) == 8 ? 2 : 1, 0, nullptr);
  const std::vector<std::int64_t> shape(dims, dims + 3);
  py::object result;
  // The dtype must agree with oel, or the copy below would not fit the array: c128 or f64 for
  // double, c64 or f32 for float.
  if constexpr (sizeof(Real) == 8) {
    result = cplx ? make_pinned_array_c128(shape) : make_pinned_array_f64(shape);
  } else {
    result = cplx ? make_pinned_array_c64(shape) : make_pinned_array_f32(shape);
  }
  // Borrowing only adds a reference to the same array, so filling out fills result.
  auto out = py::reinterpret_borrow<py::array>(result);
  const std::int64_t nf = frames;
  if (cplx) {
    // The byte count repeats the product used for the device block, and the pinned array was made
    // from the same three dimensions. A change to the shape has to be made in all of them.
    check_gpu_result(
        memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * n_bins * nf * oel), kCqtSource, 436,
        "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * n_bins * nf * oel)", nullptr);
  } else {
    check_gpu_result(
        memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * n_bins * nf * oel), kCqtSource, 440,
        "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * n_bins * nf * oel)", nullptr);
  }
  return result;
}

// The chroma counterpart of cqt_staged_run: the result has shape (batch, n_chroma, frames) and is
// real, so there is neither an output kind nor an eps.
template <typename Real>
py::array chroma_staged_run(const py::object& y_obj, std::int32_t n_levels, const py::list& octaves,
                            const py::object& taps, const py::object& classes,
                            const std::string& plan_key, std::int32_t n_bins, std::int32_t n_chroma,
                            std::int64_t frames) {
  auto y = staged::convert<Real>(y_obj);
  check_arg<std::invalid_argument>(y.ndim() == 2, "expected a 2-D (batch, samples) array");
  const std::int64_t B = y.shape(0), L = y.shape(1);
  // Guards the size computed below against negative factors. n_bins is not part of that size and
  // is left to the class check in the body.
  check_arg<std::invalid_argument>(n_chroma >= 1 && frames >= 0,
                                   "chroma: n_chroma must be at least 1 and frames non-negative");
  ensure_device(0);
  DeviceBuffer dx = staged::upload(y.data(), static_cast<std::size_t>(y.size()), sizeof(Real));
  // For B = 2, n_chroma = 12, frames = 100 and float this is 100 * 12 * 2 * 4 = 9600 bytes.
  const std::size_t bytes = static_cast<std::size_t>(frames) * static_cast<std::size_t>(n_chroma) *
                            static_cast<std::size_t>(B) * sizeof(Real);
  // Unlike the CQT block this one is not cleared, so the values copied out below are whatever the
  // core has written there. The one-byte minimum again covers an empty shape.
  DeviceBuffer dout(device_acquire(bytes > 0 ? bytes : 1, nullptr), nullptr);
  chroma_resident_body(dx.p, dout.p, B, L, n_levels, octaves, taps, classes, plan_key, n_bins,
                       n_chroma, frames, sizeof(Real) == 8 ? 2 : 1, 0, nullptr);
  const std::vector<std::int64_t> shape{B, n_chroma, frames};
  // Only the real dtypes are needed, so a plain conditional on the size of Real is enough.
  py::object result =
      sizeof(Real) == 8 ? make_pinned_array_f64(shape) : make_pinned_array_f32(shape);
  auto out = py::reinterpret_borrow<py::array>(result);
  const std::int64_t nf = frames;
  check_gpu_result(memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * n_chroma * nf * sizeof(Real)),
                   kCqtSource, 774,
                   "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * n_chroma * nf * sizeof(T))",
                   nullptr);
  return out;
}

}  // namespace

// The calls run in the order in which the functions are to be registered, which is why the adjoint
// helpers stand between the forward functions instead of at the end.
void init_cqt_defs(py::module_& m) {
  m.def(
      "cqt_staged",
      [](const py::object& y, std::int32_t n_levels, const py::list& octaves,
         const py::object& taps, const std::string& plan_key, std::int32_t n_bins,
         std::int64_t frames, const std::string& output, double eps) {
        // The dtype of y alone picks the precision: a double array runs the double instance, and
        // everything else is converted to float.
        return staged::is_double_array(y)
                   ? cqt_staged_run<double>(y, n_levels, octaves, taps, plan_key, n_bins, frames,
                                            output, eps)
                   : cqt_staged_run<float>(y, n_levels, octaves, taps, plan_key, n_bins, frames,
                                           output, eps);
      },
      py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("plan_key"),
      py::arg("n_bins"), py::arg("frames"), py::arg("output"), py::arg("eps") = 1e-10);
  // Here the caller supplies both addresses and names precision, device and stream. out_ptr must
  // have room for batch * n_bins * frames elements, twice as many reals for complex output.
  m.def(
      "cqt_resident",
      [](std::uint64_t x_ptr, std::uint64_t out_ptr, std::int64_t batch, std::int64_t length,
         std::int32_t n_levels, const py::list& octaves, const py::object& taps,
         const std::string& plan_key, std::int32_t n_bins, std::int64_t frames,
         const std::string& output, double eps, std::int32_t prec, std::int32_t device,
         std::uint64_t stream) {
        // The stream handle travels through Python as an integer and becomes a stream only here;
        // the default 0 stands for the null stream.
        cqt_resident_body(x_ptr, out_ptr, batch, length, n_levels, octaves, taps, plan_key, n_bins,
                          frames, output, eps, prec, device, staged::as_stream(stream));
      },
      py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("length"),
      py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("plan_key"),
      py::arg("n_bins"), py::arg("frames"), py::arg("output"), py::arg("eps"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
  add_cqt_adjoint_resident(m);
  m.def(
      "chroma_staged",
      [](const py::object& y, std::int32_t n_levels, const py::list& octaves,
         const py::object& taps, const py::object& classes, const std::string& plan_key,
         std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames) {
        // Same choice by dtype as in cqt_staged.
        return staged::is_double_array(y)
                   ? chroma_staged_run<double>(y, n_levels, octaves, taps, classes, plan_key,
                                               n_bins, n_chroma, frames)
                   : chroma_staged_run<float>(y, n_levels, octaves, taps, classes, plan_key, n_bins,
                                              n_chroma, frames);
      },
      py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"),
      py::arg("plan_key"), py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"));
  m.def(
      "chroma_resident",
      [](std::uint64_t x_ptr, std::uint64_t out_ptr, std::int64_t batch, std::int64_t length,
         std::int32_t n_levels, const py::list& octaves, const py::object& taps,
         const py::object& classes, const std::string& plan_key, std::int32_t n_bins,
         std::int32_t n_chroma, std::int64_t frames, std::int32_t prec, std::int32_t device,
         std::uint64_t stream) {
        chroma_resident_body(x_ptr, out_ptr, batch, length, n_levels, octaves, taps, classes,
                             plan_key, n_bins, n_chroma, frames, prec, device,
                             staged::as_stream(stream));
      },
      py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("length"),
      py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"),
      py::arg("plan_key"), py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"),
      py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  add_chroma_adjoint_resident(m);
  add_icqt_functions(m);
}

}  // namespace wispen
