/*
 * Computes mel spectrograms for Python by two routes that end in the same cores. The staged route
 * converts a numpy signal, uploads it, runs the core on device 0 and copies the bands into a
 * pinned result array. The resident route hands the caller's device addresses straight to the core
 * and copies no signal or result itself. Both borrow a float64 view of the filter bank, so the
 * converted bank must outlive the core call.
 */
#include "bindings/mel_functions.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "bindings/gpu_arguments.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/mel/mel_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Source position of the staged copy back, as its error message names it.

using Bank = py::array_t<double, py::array::c_style | py::array::forcecast>;

// An array that is already C-contiguous float64 is used without a copy; other input is converted,
// with forcecast allowing narrowing casts. The returned object owns the memory that bank_view
// points into.
Bank as_bank(const py::handle& object) {
  auto fb = Bank::ensure(object);
  if (!fb) throw py::error_already_set();
  return fb;
}

// The view of a converted bank; a bank without two axes fails here with numpy's axis error.
FilterBankView bank_view(const Bank& fb) {
  // A bank with one axis passes this query and fails at the next one.
  const std::int64_t rows = fb.shape(0);
  const std::int64_t cols = fb.shape(1);
  return FilterBankView{fb.data(), rows, cols};
}

// The order matters: the shape and frame count are settled on the host first, because they size
// the device buffer and the result array.
template <typename Real>
py::object mel_staged(const py::handle& object, const py::handle& window, const py::handle& bank,
                      std::int32_t n_fft, std::int32_t hop, bool center, double power,
                      const std::string& output, double eps) {
  // C order without gaps lets the whole batch go up as one block of B * T values.
  auto y = py::array_t<Real, py::array::c_style | py::array::forcecast>::ensure(object);
  if (!y) throw py::error_already_set();
  check_arg(y.ndim() == 2, "expected a 2-D (batch, samples) array");
  const Bank fb = as_bank(bank);
  const FilterBankView view = bank_view(fb);
  const std::int64_t B = y.shape(0);
  const std::int64_t T = y.shape(1);
  const std::int64_t n_mels = view.rows;
  // Centring pads by half a window, so n_fft 2048 gives a pad of 1024, and no centring gives 0.
  const std::int32_t frames = padded_frame_count(T, n_fft, hop, center ? n_fft / 2 : 0, "mel");
  ensure_device(0);
  DeviceBuffer din;
  if (B > 0) {
    din = sizeof(Real) == 8 ? upload_to_device_8(y.data(), static_cast<std::size_t>(B * T))
                            : upload_to_device_4(y.data(), static_cast<std::size_t>(B * T));
  }
  // The factors are widened before multiplying, so the product is not formed in 32 bits. With 100
  // frames, 80 bands, a batch of 2 and float values it is 64000 bytes.
  const std::size_t bytes = static_cast<std::size_t>(frames) * static_cast<std::size_t>(n_mels) *
                            static_cast<std::size_t>(B) * sizeof(Real);
  // An empty result acquires no device memory and leaves address 0 here; the core is still called.
  DeviceBuffer dout(B > 0 && bytes > 0 ? device_acquire(bytes, nullptr) : 0, nullptr);
  const WindowArg arg = window_arg_init(window);
  if constexpr (sizeof(Real) == 8) {
    mel_core_f64(din.p, dout.p, B, T, view, n_fft, hop, center, power, output, eps, arg, false, 0,
                 nullptr, nullptr, false);
  } else {
    mel_core_f32(din.p, dout.p, B, T, view, n_fft, hop, center, power, output, eps, arg, false, 0,
                 nullptr, nullptr, false);
  }
  // The core writes frames × bands for each batch item. The swapped strides present that block as
  // (B, n_mels, frames), so the copy below can stay a plain byte copy.
  py::object result = sizeof(Real) == 8 ? make_pinned_array_f64_swapped({B, n_mels, frames})
                                        : make_pinned_array_f32_swapped({B, n_mels, frames});
  // With nothing to copy, the empty array is returned before the device address is used.
  if (bytes == 0) return result;
  void* data = py::reinterpret_borrow<py::array>(result).mutable_data();
  check_gpu_result(memcpyDtoH(data, dout.p, bytes), kMelSource, 356,
                   "memcpyDtoH(mel.mutable_data(), dout.p, (size_t)B * nf * n_mels * sizeof(T))",
                   nullptr);
  return result;
}

using staged::as_stream;

void mel_resident(std::uint64_t x, std::uint64_t out, std::int64_t batch, std::int64_t length,
                  const py::object& bank, std::int32_t n_fft, std::int32_t hop, bool center,
                  double power, const std::string& output, double eps, const py::handle& window,
                  std::int32_t prec, std::int32_t device, std::uint64_t stream) {
  const Bank fb = as_bank(bank);
  const FilterBankView view = bank_view(fb);
  const WindowArg arg = window_arg_init(window);
  // The flag before device is true for prec 0 and 3, the last flag for prec 3 alone. Any other
  // code, 2 included, leaves both false.
  if (prec == 2) {
    mel_core_f64(x, out, batch, length, view, n_fft, hop, center, power, output, eps, arg, false,
                 device, as_stream(stream), nullptr, false);
  } else {
    mel_core_f32(x, out, batch, length, view, n_fft, hop, center, power, output, eps, arg,
                 prec == 0 || prec == 3, device, as_stream(stream), nullptr, prec == 3);
  }
}

}  // namespace

void init_mel_defs(py::module_& m) {
  m.def(
      "mel_staged",
      [](const py::object& y, const py::object& window, const py::object& fb, std::int32_t n_fft,
         std::int32_t hop, bool center, double power, const std::string& output,
         double eps) -> py::array {
        // The choice is made from y as the caller passed it, before conversion. Real then fixes
        // the upload width, the core and the element type of the result.
        return wants_double_instance(y) ? py::array(mel_staged<double>(y, window, fb, n_fft, hop,
                                                                       center, power, output, eps))
                                        : py::array(mel_staged<float>(y, window, fb, n_fft, hop,
                                                                      center, power, output, eps));
      },
      py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"),
      py::arg("center"), py::arg("power"), py::arg("output"), py::arg("eps") = 1e-10);
  m.def("mel_resident", &mel_resident, py::arg("x_ptr"), py::arg("mel_ptr"), py::arg("batch"),
        py::arg("length"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("power"), py::arg("output"), py::arg("eps"), py::arg("window"), py::arg("prec"),
        py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
