/*
 * Exposes Griffin-Lim reconstruction to Python in a host-array form and a device-address form. The
 * staged form checks the planes on the host, allocates a pinned result, uploads both planes, runs
 * the core and copies the signal back. The resident form parses the window, picks a core by prec
 * and forwards the addresses as given. Both end in the same driver, which takes the window as a
 * parsed WindowArg.
 */
#include "bindings/griffinlim_functions.h"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bindings/gpu_arguments.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/reconstruct/griffinlim_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Source position of the staged copy back, as its error message names it.
constexpr int kGriffinlimCopyOutLine = 98;

using staged::CArray;
using staged::narrow_dim;

// Magnitudes and initial phases (batch, frames, bins) -> signal (batch, Lout) on device 0 and the
// default stream; S and ang are converted to C-ordered Real and complex arrays when needed.
template <typename Real>
py::object griffinlim_staged(const py::array& S_in, const py::array& ang_in,
                             const py::handle& window, std::int32_t n_fft, std::int32_t hop,
                             bool center, std::int32_t n_iter, double momentum,
                             std::int64_t length) {
  // The rank test has to come first: the loop below asks for axes 0 to 2, and pybind11 throws on
  // an axis the array does not have.
  check_arg(S_in.ndim() == 3 && ang_in.ndim() == 3,
            "griffinlim: expected (batch, frames, bins) planes");
  for (py::ssize_t axis = 0; axis < 3; ++axis) {
    check_arg(S_in.shape(axis) == ang_in.shape(axis), "griffinlim: phase plane must match S");
  }
  // A failed conversion raises numpy's own error.
  const CArray<Real> S(S_in);
  const CArray<std::complex<Real>> ang(ang_in);
  const std::int64_t B = S.shape(0);
  const std::int32_t frames = narrow_dim(S.shape(1));
  const std::int32_t bins = narrow_dim(S.shape(2));
  const WindowArg arg = window_arg_init(window);
  // Arguments are checked before ensure_device and before any allocation, so a bad hop or window
  // fails with nothing to undo.
  griffinlim_check_arguments<Real>(B, frames, bins, n_fft, hop, center, arg);
  const std::int64_t Lout = istft_output_length(frames, n_fft, hop, center, length);
  ensure_device(0);
  // The result is allocated ahead of the empty-batch return, so a batch of 0 still gives Python an
  // array of shape (0, Lout) with the right dtype.
  py::object out =
      sizeof(Real) == 8 ? make_pinned_array_f64({B, Lout}) : make_pinned_array_f32({B, Lout});
  if (B == 0) return out;
  // Values per plane, not bytes: batch 2, 100 frames and 513 bins give 102600. Widening each
  // factor first keeps the product out of 32-bit arithmetic.
  const std::size_t count = static_cast<std::size_t>(B) * static_cast<std::size_t>(frames) *
                            static_cast<std::size_t>(bins);
  // The number in an uploader's name is the element size in bytes, so a real plane takes 8 or 4
  // here and the complex plane below takes 16 or 8.
  const DeviceBuffer ds =
      sizeof(Real) == 8 ? upload_to_device_8(S.data(), count) : upload_to_device_4(S.data(), count);
  // The core overwrites its phase plane: this device copy, never the caller's array.
  const DeviceBuffer dang = sizeof(Real) == 8 ? upload_to_device_16(ang.data(), count)
                                              : upload_to_device_8(ang.data(), count);
  const std::size_t y_bytes =
      static_cast<std::size_t>(B) * static_cast<std::size_t>(Lout) * sizeof(Real);
  const DeviceBuffer dy(device_acquire(y_bytes, nullptr), nullptr);
  // The core is given length, not Lout. dy was sized from Lout, which was derived from these same
  // frames, n_fft, hop, center and length values, so the two calls must keep receiving identical
  // arguments.
  griffinlim_core<Real>(ds.p, dang.p, dy.p, B, frames, bins, n_fft, hop, center, n_iter, momentum,
                        length, arg, 0, nullptr);
  // The borrowed array refers to the same object as out, so the copy below fills the array that is
  // returned.
  void* host = py::reinterpret_borrow<py::array>(out).mutable_data();
  check_gpu_result(memcpyDtoH(host, dy.p, y_bytes), kReconstructSource, kGriffinlimCopyOutLine,
                   "memcpyDtoH(y.mutable_data(), dy.p, (size_t)B * Lf * sizeof(T))", nullptr);
  return out;
}

// Does no shape checks of its own. prec 0 is refused up front because the branch below would
// otherwise send it to the float core; 2 selects double and any other value float.
void griffinlim_resident(std::uint64_t s_ptr, std::uint64_t ang_ptr, std::uint64_t y_ptr,
                         std::int64_t batch, std::int32_t frames, std::int32_t bins,
                         std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t n_iter,
                         double momentum, std::int64_t length, const py::handle& window,
                         std::int32_t prec, std::int32_t device, std::uint64_t stream) {
  check_arg<std::invalid_argument>(prec != 0,
                                   "griffinlim: half planes compute in f32 - upcast the tensors");
  const WindowArg arg = window_arg_init(window);
  const auto s = reinterpret_cast<stream_t>(static_cast<std::uintptr_t>(stream));
  if (prec == 2) {
    griffinlim_core_f64(s_ptr, ang_ptr, y_ptr, batch, frames, bins, n_fft, hop, center, n_iter,
                        momentum, length, arg, device, s);
  } else {
    griffinlim_core_f32(s_ptr, ang_ptr, y_ptr, batch, frames, bins, n_fft, hop, center, n_iter,
                        momentum, length, arg, device, s);
  }
}

}  // namespace

void init_griffinlim_defs(py::module_& m) {
  m.def(
      "griffinlim_staged",
      [](const py::array& S, const py::array& ang, const py::object& window, std::int32_t n_fft,
         std::int32_t hop, bool center, std::int32_t n_iter, double momentum,
         std::int64_t length) -> py::array {
        // The double driver for exactly numpy's float64 descriptor; float16 and every other
        // dtype run the float driver.
        const bool dbl = S.dtype().ptr() == py::dtype::of<double>().ptr();
        // S alone decides the precision: with a float32 S, a complex128 ang is converted to
        // complex64 and the float driver runs.
        return py::array(dbl ? griffinlim_staged<double>(S, ang, window, n_fft, hop, center, n_iter,
                                                         momentum, length)
                             : griffinlim_staged<float>(S, ang, window, n_fft, hop, center, n_iter,
                                                        momentum, length));
      },
      py::arg("S"), py::arg("ang"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
      py::arg("center"), py::arg("n_iter"), py::arg("momentum"), py::arg("length"));
  // The names bind to the C++ parameters by position, so their order must follow the function's
  // signature; two swapped names would still compile.
  m.def("griffinlim_resident", &griffinlim_resident, py::arg("s_ptr"), py::arg("ang_ptr"),
        py::arg("y_ptr"), py::arg("batch"), py::arg("frames"), py::arg("bins"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("n_iter"), py::arg("momentum"),
        py::arg("length"), py::arg("window"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
}

}  // namespace wispen
