/*
 * Computes spectral contrast from a signal or from a magnitude plane already on the device. The
 * staged path first tries contrast_signal, which goes from signal to bands in one driver call; if
 * that answers false, an STFT magnitude plane and contrast_reduce fill the same output buffer. The
 * resident functions offer these steps one by one, along with the gradient, so their caller has to
 * act on a false answer itself. The band tables stay on the host as int32 arrays and pass through
 * band_count before a driver sees their pointers.
 */
#include "bindings/contrast_functions.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bindings/gpu_arguments.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/spectral/contrast_driver.h"
#include "cuda_like/ops/spectral/contrast_signal_driver.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

using staged::as_stream;
using BandArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// The band count of bq and the edge-count check on bt (an array without a first axis raises
// IndexError from the axis check).
std::int32_t band_count(const BandArray& bt, const BandArray& bq) {
  const py::ssize_t bands = bq.shape(0);
  // The drivers receive bare pointers and one count, so a short bt would be read past its end.
  // Seven bands need eight edges, since neighbouring bands share one.
  check_arg<std::invalid_argument>(bt.shape(0) == bands + 1,
                                   "contrast: band table must hold n_bands + 1 edges");
  // Must come before the cast, which would otherwise turn a larger count into a wrong one.
  check_arg<std::invalid_argument>(bands <= std::numeric_limits<std::int32_t>::max(),
                                   "contrast: more than 2147483647 bins or bands");
  return static_cast<std::int32_t>(bands);
}

// The contrasts of every frame of y (batch, samples) on device 0: the fused route, or the STFT
// magnitude and the plane reduction when it declines. Returns (batch, n_bands, frames) over the
// device's (batch, frames, n_bands) memory.
template <typename Real>
py::object contrast_staged(const py::handle& object, const py::handle& window, std::int32_t n_fft,
                           std::int32_t hop, bool center, const BandArray& bt, const BandArray& bq,
                           std::int32_t nbands, double amin, bool linear) {
  auto y = py::array_t<Real, py::array::c_style | py::array::forcecast>::ensure(object);
  if (!y) throw py::error_already_set();
  check_arg(y.ndim() == 2, "expected a 2-D (batch, samples) array");
  const std::int64_t B = y.shape(0), L = y.shape(1);
  // Centering passes a pad of n_fft / 2, so n_fft 2048 pads 1024; without centering the pad is 0.
  const std::int32_t nf = padded_frame_count(L, n_fft, hop, center ? n_fft / 2 : 0, "stft");
  // The bins of a one-sided spectrum: n_fft 2048 gives 1025. This is also the row width of the
  // magnitude plane below.
  const std::int64_t bins = n_fft / 2 + 1;
  // Done before the device is selected, because the tables are plain host data and a bad one
  // should cost no device work.
  check_contrast_bands(bt.data(), bq.data(), nbands, bins);
  ensure_device(0);
  py::object result;
  if constexpr (sizeof(Real) == 8) {
    // The shape puts bands before frames, but the memory runs frame by frame as the device writes
    // it. With 7 bands, element [0, 2, 3] lies at 3 * 7 + 2 = 23, so the copy needs no transpose.
    result = make_pinned_array_f64_swapped({B, nbands, nf});
  } else {
    result = make_pinned_array_f32_swapped({B, nbands, nf});
  }
  // No rows or no bands leave nothing to compute, and the empty array returns before any buffer is
  // acquired.
  if (B == 0 || nbands == 0) return result;
  DeviceBuffer dx = sizeof(Real) == 8
                        ? upload_to_device_8(y.data(), static_cast<std::size_t>(B * L))
                        : upload_to_device_4(y.data(), static_cast<std::size_t>(B * L));
  // Sized for every contrast of the batch and used by whichever route runs, so both can end in the
  // same copy.
  DeviceBuffer dout(
      device_acquire(static_cast<std::size_t>(B * nf) * nbands * sizeof(Real), nullptr), nullptr);
  const WindowArg arg = window_arg_init(window);
  // True means dout holds the contrasts. False means the driver declined, and dout must not be
  // read until the second route has written it.
  const bool fused = contrast_signal<Real>(dx.p, dout.p, B, L, n_fft, hop, center, bt.data(),
                                           bq.data(), nbands, amin, linear, arg, 0, nullptr);
  // The temporary array ends with this statement, but result still owns the memory, so the pointer
  // stays valid through both copies.
  void* data = py::reinterpret_borrow<py::array>(result).mutable_data();
  if (fused) {
    check_gpu_result(memcpyDtoH(data, dout.p, (size_t)B * nf * nbands * sizeof(Real)),
                     "src/cuda_like/ops/spectral", 421,
                     "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * nf * nbands * sizeof(T))",
                     nullptr);
    return result;
  }
  // Acquired only after a decline, as the full plane is much larger than the output. Two signals
  // of 100 frames and 1025 bins take 205000 elements, or 820000 bytes in float32.
  DeviceBuffer dmag(device_acquire(static_cast<std::size_t>(B * nf * bins) * sizeof(Real), nullptr),
                    nullptr);
  // Takes the same window, n_fft, hop and center as the fused attempt, so both routes see the same
  // frames.
  stft_core<Real>(dx.p, dmag.p, B, L, n_fft, hop, center, "magnitude", 1e-10, arg, false, 0,
                  nullptr, nullptr, false);
  // Batch and frames fold into one axis of B * nf rows, which leaves dout in the batch, frames,
  // bands order of the result. The false after linear is the half storage flag; the plane here is
  // always Real.
  contrast_reduce<Real>(dmag.p, dout.p, B * nf, bins, bt.data(), bq.data(), nbands, amin, linear,
                        false, 0, nullptr);
  check_gpu_result(memcpyDtoH(data, dout.p, (size_t)B * nf * nbands * sizeof(Real)),
                   "src/cuda_like/ops/spectral", 431,
                   "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * nf * nbands * sizeof(T))",
                   nullptr);
  return result;
}

}  // namespace

// prec 2 runs the double instance; every other prec the float instance, with half storage for
// prec 0 in the reduction. The fused form answers False for prec 0 (before any check) and the
// gradient refuses it.
void init_contrast_defs(py::module_& m) {
  m.def(
      "contrast_staged",
      [](const py::object& y, const py::object& window, std::int32_t n_fft, std::int32_t hop,
         bool center, const BandArray& bt, const BandArray& bq, double amin, bool linear) {
        // Checks the tables once, ahead of the choice between the two element types.
        const std::int32_t nb = band_count(bt, bq);
        return py::array(
            wants_double_instance(y)
                ? contrast_staged<double>(y, window, n_fft, hop, center, bt, bq, nb, amin, linear)
                : contrast_staged<float>(y, window, n_fft, hop, center, bt, bq, nb, amin, linear));
      },
      py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
      py::arg("bt"), py::arg("bq"), py::arg("amin"), py::arg("linear"));
  // rows is the batch and frame axes already folded together, as in the staged call, and n is the
  // number of bins in a row.
  m.def(
      "contrast_reduce_resident",
      [](std::uint64_t mp, std::uint64_t out, std::int64_t rows, std::int64_t n,
         const BandArray& bt, const BandArray& bq, double amin, bool linear, std::int32_t prec,
         std::int32_t device, std::uint64_t stream) {
        const std::int32_t nb = band_count(bt, bq);
        if (prec == 2) {
          contrast_reduce<double>(mp, out, rows, n, bt.data(), bq.data(), nb, amin, linear, false,
                                  device, as_stream(stream));
        } else {
          contrast_reduce<float>(mp, out, rows, n, bt.data(), bq.data(), nb, amin, linear,
                                 prec == 0, device, as_stream(stream));
        }
      },
      py::arg("m_ptr"), py::arg("out_ptr"), py::arg("rows"), py::arg("n"), py::arg("bt"),
      py::arg("bq"), py::arg("amin"), py::arg("linear"), py::arg("prec"), py::arg("device") = 0,
      py::arg("stream") = 0);
  m.def(
      "contrast_signal_resident",
      [](std::uint64_t x, std::uint64_t out, std::int64_t batch, std::int64_t length,
         const py::object& window, std::int32_t n_fft, std::int32_t hop, bool center,
         const BandArray& bt, const BandArray& bq, double amin, bool linear, std::int32_t prec,
         std::int32_t device, std::uint64_t stream) {
        // Gives the same answer as a driver that declines. The caller can then take one fallback
        // for both cases: an STFT followed by contrast_reduce_resident, which does accept half
        // storage.
        if (prec == 0) return false;
        const std::int32_t nb = band_count(bt, bq);
        const WindowArg arg = window_arg_init(window);
        // The driver's answer is returned unchanged, so the caller must test it before reading
        // out.
        return prec == 2 ? contrast_signal<double>(x, out, batch, length, n_fft, hop, center,
                                                   bt.data(), bq.data(), nb, amin, linear, arg,
                                                   device, as_stream(stream))
                         : contrast_signal<float>(x, out, batch, length, n_fft, hop, center,
                                                  bt.data(), bq.data(), nb, amin, linear, arg,
                                                  device, as_stream(stream));
      },
      py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("length"), py::arg("window"),
      py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("bt"), py::arg("bq"),
      py::arg("amin"), py::arg("linear"), py::arg("prec"), py::arg("device") = 0,
      py::arg("stream") = 0);
  m.def(
      "contrast_adjoint_resident",
      [](std::uint64_t mp, std::uint64_t gy, std::uint64_t gm, std::int64_t rows, std::int64_t n,
         const BandArray& bt, const BandArray& bq, double amin, bool linear, std::int32_t prec,
         std::int32_t device, std::uint64_t stream) {
        check_arg<std::invalid_argument>(
            prec != 0, "contrast: half gradients compute in f32 - upcast the tensors");
        const std::int32_t nb = band_count(bt, bq);
        // contrast_device_bands takes no device argument, so the device has to be selected before
        // the tables are requested. The cast marks the unused return value as deliberate.
        static_cast<void>(ensure_device(device));
        // The bin count n goes in with the tables, and t.width comes back with the two device
        // addresses. All three are handed to the launch together.
        const ContrastBandTable t = contrast_device_bands(bt.data(), bq.data(), nb, n);
        if (prec == 2) {
          contrast_adjoint_launch<double>(mp, gy, gm, rows, n, t.edges, t.counts, nb, t.width, amin,
                                          linear, device, as_stream(stream));
        } else {
          contrast_adjoint_launch<float>(mp, gy, gm, rows, n, t.edges, t.counts, nb, t.width, amin,
                                         linear, device, as_stream(stream));
        }
      },
      py::arg("m_ptr"), py::arg("gy_ptr"), py::arg("gm_ptr"), py::arg("rows"), py::arg("n"),
      py::arg("bt"), py::arg("bq"), py::arg("amin"), py::arg("linear"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
