/*
 * Exposes the inverse STFT to Python for numpy spectrograms and for device addresses. The staged
 * form validates on the host, sizes and pins the result, uploads the spectrogram, runs the core
 * with strides that describe a packed C-ordered array, and copies the signal back. The resident
 * form lets the caller supply the strides and does little beyond the bin check, window parsing and
 * choice of precision.
 */
#include "bindings/istft_functions.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>

#include "bindings/gpu_arguments.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/istft/istft_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Source position of the staged copy back, as its error message names it.
constexpr int kIstftCopyOutLine = 311;

using staged::CArray;
using staged::narrow_dim;

// Spectrogram (batch, frames, bins) -> signal (batch, L) on device 0 and the default stream.
template <typename Real>
py::object istft_staged(const py::handle& object, const py::handle& window, std::int32_t n_fft,
                        std::int32_t hop, bool center, std::int64_t length) {
  using Complex = std::complex<Real>;
  // A failed conversion raises numpy's own error.
  const CArray<Complex> Z(py::reinterpret_borrow<py::object>(object));
  // Comes before the axis reads below, which need three axes to exist.
  check_arg(Z.ndim() == 3, "expected a 3-D (batch, frames, bins) array");
  const std::int64_t B = Z.shape(0);
  const std::int32_t bins = narrow_dim(Z.shape(2));
  istft_check_bins(bins, n_fft);
  const WindowArg arg = window_arg_init(window);
  // The frame count is cast to 32 bits on the next line, so it is bounded first: 2147483647
  // passes, while one more would no longer fit.
  check_arg(Z.shape(1) <= std::numeric_limits<std::int32_t>::max(), "istft: signal too long");
  const auto F = static_cast<std::int32_t>(Z.shape(1));
  istft_check_arguments<Real>(bins, F, n_fft, hop, arg);
  const std::int64_t L = istft_output_length(F, n_fft, hop, center, length);
  ensure_device(0);
  // The output length can come out as zero or negative. Clamping keeps the array shape valid, so L
  // = -3 returns an array of shape (B, 0).
  const std::int64_t cols = std::max<std::int64_t>(L, 0);
  py::object out =
      sizeof(Real) == 8 ? make_pinned_array_f64({B, cols}) : make_pinned_array_f32({B, cols});
  // An empty result launches nothing.
  if (B == 0 || L <= 0) return out;
  // Multiplication runs left to right from a size_t, so F * bins is not formed in 32 bits; 70000
  // frames of 32769 bins would already exceed that range.
  const std::size_t count = static_cast<std::size_t>(B) * F * bins;
  const DeviceBuffer dz = sizeof(Real) == 8 ? upload_to_device_16(Z.data(), count)
                                            : upload_to_device_8(Z.data(), count);
  const std::size_t y_bytes =
      static_cast<std::size_t>(B) * static_cast<std::size_t>(L) * sizeof(Real);
  const DeviceBuffer dy(device_acquire(y_bytes, nullptr), nullptr);
  // Strides count complex elements in the order batch, bin, frame. With F = 100 and bins = 513
  // they are 51300, 1 and 513, so batch 1, frame 2, bin 3 lies at 51300 + 1026 + 3 = 52329.
  istft_core<Real>(dz.p, dy.p, B, bins, F, static_cast<std::int64_t>(F) * bins, 1, bins, n_fft, hop,
                   center, length, arg, false, 0, nullptr, nullptr);
  void* host = py::reinterpret_borrow<py::array>(out).mutable_data();
  check_gpu_result(memcpyDtoH(host, dy.p, y_bytes), kIstftSource, kIstftCopyOutLine,
                   "memcpyDtoH(y.mutable_data(), dy.p, (size_t)B * L * sizeof(T))", nullptr);
  return out;
}

void istft_resident(std::uint64_t z_ptr, std::uint64_t y_ptr, std::int64_t batch, std::int32_t bins,
                    std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                    std::int64_t stride_frame, std::int32_t n_fft, std::int32_t hop, bool center,
                    std::int64_t length, const py::handle& window, std::int32_t prec,
                    std::int32_t device, std::uint64_t stream) {
  // The bin count is checked against n_fft before the window is parsed, the same order as in the
  // staged form.
  istft_check_bins(bins, n_fft);
  const WindowArg arg = window_arg_init(window);
  const auto s = reinterpret_cast<stream_t>(static_cast<std::uintptr_t>(stream));
  if (prec == 2) {
    istft_core_f64(z_ptr, y_ptr, batch, bins, frames, stride_batch, stride_bin, stride_frame, n_fft,
                   hop, center, length, arg, false, device, s, nullptr);
  } else {
    // The float core serves every prec but 2, and its flag is raised for both 0 and 3. A prec of 1
    // leaves it false.
    istft_core_f32(z_ptr, y_ptr, batch, bins, frames, stride_batch, stride_bin, stride_frame, n_fft,
                   hop, center, length, arg, prec == 0 || prec == 3, device, s, nullptr);
  }
}

}  // namespace

void init_istft_defs(py::module_& m) {
  m.def(
      "istft_staged",
      [](const py::object& Z, const py::object& window, std::int32_t n_fft, std::int32_t hop,
         bool center, std::int64_t length) -> py::array {
        return py::array(wants_double_instance(Z)
                             ? istft_staged<double>(Z, window, n_fft, hop, center, length)
                             : istft_staged<float>(Z, window, n_fft, hop, center, length));
      },
      py::arg("Z"), py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
      py::arg("length") = -1);
  // length is required here, whereas the staged form defaults it to -1.
  m.def("istft_resident", &istft_resident, py::arg("z_ptr"), py::arg("y_ptr"), py::arg("batch"),
        py::arg("bins"), py::arg("frames"), py::arg("stride_batch"), py::arg("stride_bin"),
        py::arg("stride_frame"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("length"), py::arg("window"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
}

}  // namespace wispen
