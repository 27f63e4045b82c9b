/*
 * Reduces the frames of a signal, or the rows of an existing magnitude plane, to one spectral
 * statistic each, and offers the gradient of that reduction. The staged function uploads a numpy
 * signal and tries the fused core, which goes from signal to statistic directly; if that declines,
 * it computes the STFT magnitude into a temporary plane and reduces it. The resident functions
 * expose the fused core, the reduction and the gradient separately on device addresses, so there
 * the choice of route stays with the caller.
 */
#include "bindings/spectral_functions.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>

#include "bindings/gpu_arguments.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/spectral/spectral_driver.h"
#include "cuda_like/ops/spectral/spectral_signal_driver.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

using staged::as_stream;

// The statistic of every frame of y (batch, samples) on device 0: the fused route, or the STFT
// magnitude and the plane reduction when it declines. Returns (batch, frames).
template <typename Real>
py::object spectral_staged(const py::handle& object, const py::handle& window, std::int32_t n_fft,
                           std::int32_t hop, bool center, std::int32_t stat, double fstep, double p,
                           double amin, double roll) {
  // A matching C-contiguous array is used as it is; other input is converted, so that the upload
  // can read B * L values from one block.
  auto y = py::array_t<Real, py::array::c_style | py::array::forcecast>::ensure(object);
  if (!y) throw py::error_already_set();
  check_arg(y.ndim() == 2, "expected a 2-D (batch, samples) array");
  // An unknown statistic is refused here, before the device is set up or memory is acquired.
  check_arg<std::invalid_argument>(stat >= 0 && stat <= 3, "spectral: stat must be in [0,3]");
  const std::int64_t B = y.shape(0), L = y.shape(1);
  // The frame count fixes the second axis of the result and the size of the device buffers, so it
  // has to be known before either is made. The pad is half a window when centring, for example
  // 1024 for n_fft 2048.
  const std::int32_t nf = padded_frame_count(L, n_fft, hop, center ? n_fft / 2 : 0, "stft");
  // One-sided spectrum: n_fft 2048 gives 1025 bins. The count is needed only if the fused route
  // declines.
  const std::int64_t bins = n_fft / 2 + 1;
  ensure_device(0);
  py::object result;
  if constexpr (sizeof(Real) == 8) {
    // The plain layout fits because the kernels deliver one value per frame, in batch order.
    // Making the array before the upload means that a size error shows up before any device work
    // is queued.
    result = make_pinned_array_f64({B, nf});
  } else {
    result = make_pinned_array_f32({B, nf});
  }
  // An empty batch returns its (0, nf) array here, so the uploads and launches below can rely on
  // at least one signal.
  if (B == 0) return result;
  DeviceBuffer dx = sizeof(Real) == 8
                        ? upload_to_device_8(y.data(), static_cast<std::size_t>(B * L))
                        : upload_to_device_4(y.data(), static_cast<std::size_t>(B * L));
  // One value per frame: a batch of 2 with 100 frames of floats takes 800 bytes. Both routes write
  // their result into this buffer.
  DeviceBuffer dout(device_acquire(static_cast<std::size_t>(B * nf) * sizeof(Real), nullptr),
                    nullptr);
  // Converted once and used by whichever route runs.
  const WindowArg arg = window_arg_init(window);
  // False means that the core declined, and dout must then be filled by the fallback below.
  const bool fused = spectral_signal_core<Real>(dx.p, dout.p, B, L, n_fft, hop, center, stat, fstep,
                                                p, amin, roll, arg, 0, nullptr);
  void* data = py::reinterpret_borrow<py::array>(result).mutable_data();
  if (fused) {
    check_gpu_result(memcpyDtoH(data, dout.p, (size_t)B * nf * sizeof(Real)),
                     "src/cuda_like/ops/spectral", 382,
                     "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * nf * sizeof(T))", nullptr);
    return result;
  }
  // The full magnitude plane is acquired only after the fused route has declined, because it is
  // far larger than the result. For 2 signals, 100 frames and 1025 bins of floats it takes 820000
  // bytes against 800.
  DeviceBuffer dmag(device_acquire(static_cast<std::size_t>(B * nf * bins) * sizeof(Real), nullptr),
                    nullptr);
  // The signal is still on the device in dx, so the fallback needs no second upload. The launch
  // below reads what this one writes, and both use device 0 and the same default stream, which
  // keeps them in order.
  stft_core<Real>(dx.p, dmag.p, B, L, n_fft, hop, center, "magnitude", 1e-10, arg, false, 0,
                  nullptr, nullptr, false);
  // Batch and frame axes are flattened into B * nf independent rows. With 100 frames, frame 5 of
  // signal 1 is row 105, which is also element [1, 5] of the C-ordered result.
  spectral_reduce_launch<Real>(dmag.p, dout.p, B * nf, bins, stat, fstep, p, amin, roll, false, 0,
                               nullptr);
  check_gpu_result(memcpyDtoH(data, dout.p, (size_t)B * nf * sizeof(Real)),
                   "src/cuda_like/ops/spectral", 391,
                   "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * nf * sizeof(T))", nullptr);
  return result;
}

}  // namespace

// prec 2 runs the double instance; every other prec the float instance, with half storage for
// prec 0 in the reduction. The fused form answers False for prec 0 and the gradient refuses it.
void init_spectral_defs(py::module_& m) {
  m.def(
      "spectral_staged",
      [](const py::object& y, const py::object& window, std::int32_t n_fft, std::int32_t hop,
         bool center, std::int32_t stat, double fstep, double p, double amin, double roll) {
        // The element type of the result follows the instance chosen from y, double or float; half
        // storage is not requested on the staged path.
        return py::array(
            wants_double_instance(y)
                ? spectral_staged<double>(y, window, n_fft, hop, center, stat, fstep, p, amin, roll)
                : spectral_staged<float>(y, window, n_fft, hop, center, stat, fstep, p, amin,
                                         roll));
      },
      py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
      py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("roll"));
  // Works on a plane of rows × n magnitudes that already exists, so it takes neither a window nor
  // framing arguments.
  m.def(
      "spectral_reduce_resident",
      [](std::uint64_t mp, std::uint64_t out, std::int64_t rows, std::int64_t n, std::int32_t stat,
         double fstep, double p, double amin, double roll, std::int32_t prec, std::int32_t device,
         std::uint64_t stream) {
        if (prec == 2) {
          spectral_reduce_launch<double>(mp, out, rows, n, stat, fstep, p, amin, roll, false,
                                         device, as_stream(stream));
        } else {
          // The flag is true for prec 0 only and describes how values are stored; the arithmetic
          // template is still float.
          spectral_reduce_launch<float>(mp, out, rows, n, stat, fstep, p, amin, roll, prec == 0,
                                        device, as_stream(stream));
        }
      },
      py::arg("m_ptr"), py::arg("out_ptr"), py::arg("rows"), py::arg("n"), py::arg("stat"),
      py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("roll"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
  m.def(
      "spectral_signal_resident",
      [](std::uint64_t x, std::uint64_t out, std::int64_t batch, std::int64_t length,
         const py::object& window, std::int32_t n_fft, std::int32_t hop, bool center,
         std::int32_t stat, double fstep, double p, double amin, double roll, std::int32_t prec,
         std::int32_t device, std::uint64_t stream) {
        // The refusal comes before the window is converted and nothing is launched, so out is left
        // as it was. A caller that gets False has to produce the statistic another way, for
        // instance through an STFT and spectral_reduce_resident.
        if (prec == 0) return false;
        const WindowArg arg = window_arg_init(window);
        return prec == 2 ? spectral_signal_core<double>(x, out, batch, length, n_fft, hop, center,
                                                        stat, fstep, p, amin, roll, arg, device,
                                                        as_stream(stream))
                         : spectral_signal_core<float>(x, out, batch, length, n_fft, hop, center,
                                                       stat, fstep, p, amin, roll, arg, device,
                                                       as_stream(stream));
      },
      py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("length"), py::arg("window"),
      py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("stat"), py::arg("fstep"),
      py::arg("p"), py::arg("amin"), py::arg("roll"), py::arg("prec"), py::arg("device") = 0,
      py::arg("stream") = 0);
  // Takes the plane, the incoming gradient and the output gradient as addresses. Unlike the
  // reduction, it has no roll argument.
  m.def(
      "spectral_adjoint_resident",
      [](std::uint64_t mp, std::uint64_t gy, std::uint64_t gm, std::int64_t rows, std::int64_t n,
         std::int32_t stat, double fstep, double p, double amin, std::int32_t prec,
         std::int32_t device, std::uint64_t stream) {
        // Without this check prec 0 would fall into the float branch below and half values would
        // be read as float.
        check_arg<std::invalid_argument>(
            prec != 0, "spectral: half gradients compute in f32 - upcast the tensors");
        if (prec == 2) {
          spectral_adjoint_launch<double>(mp, gy, gm, rows, n, stat, fstep, p, amin, device,
                                          as_stream(stream));
        } else {
          spectral_adjoint_launch<float>(mp, gy, gm, rows, n, stat, fstep, p, amin, device,
                                         as_stream(stream));
        }
      },
      py::arg("m_ptr"), py::arg("gy_ptr"), py::arg("gm_ptr"), py::arg("rows"), py::arg("n"),
      py::arg("stat"), py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
