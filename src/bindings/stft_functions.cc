/*
 * Runs the forward STFT for Python in two ways. The staged path converts a numpy batch, uploads
 * it, calls the typed core on device 0 and copies the spectrum back into a pinned array. The
 * resident path hands the caller's addresses, device and stream straight to the same cores. In the
 * staged path the element type follows the input, while in the resident path it follows the prec
 * code.
 */
#include "bindings/stft_functions.h"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/gpu_arguments.h"
#include "bindings/pinned_arrays.h"
#include "bindings/staged_arrays.h"
#include "codegen/output_kind.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Source position of the staged copy back, as its error message names it.

template <typename Real>
py::object swapped_result(bool complex_out, std::int64_t B, std::int64_t bins,
                          std::int64_t frames) {
  // The element size stands for the type: 8 bytes is double, otherwise float. The shape is passed
  // in its logical order, batch, bins, frames, although the rows in memory are frame-major.
  if constexpr (sizeof(Real) == 8) {
    return complex_out ? make_pinned_array_c128_swapped({B, bins, frames})
                       : make_pinned_array_f64_swapped({B, bins, frames});
  } else {
    return complex_out ? make_pinned_array_c64_swapped({B, bins, frames})
                       : make_pinned_array_f32_swapped({B, bins, frames});
  }
}

// Argument checks and the frame count come before the first device call, so a wrong rank is
// refused without touching the GPU.
template <typename Real>
py::object stft_staged(const py::handle& object, const py::handle& window, std::int32_t n_fft,
                       std::int32_t hop, bool center, const std::string& output, double eps) {
  auto y = py::array_t<Real, py::array::c_style | py::array::forcecast>::ensure(object);
  if (!y) throw py::error_already_set();
  check_arg(y.ndim() == 2, "expected a 2-D (batch, samples) array");
  const std::int64_t B = y.shape(0);
  const std::int64_t T = y.shape(1);
  // Centering counts n_fft / 2 as padding; for n_fft 1024 that is 512, and the bins below come to
  // 513.
  const std::int32_t frames = padded_frame_count(T, n_fft, hop, center ? n_fft / 2 : 0, "stft");
  const bool complex_out = codegen::parse_output_kind(output) == OutputKind::kComplex;
  const std::int64_t bins = n_fft / 2 + 1;
  ensure_device(0);
  DeviceBuffer din;
  // An empty batch uploads nothing and leaves din as default-constructed.
  if (B > 0) {
    din = sizeof(Real) == 8 ? upload_to_device_8(y.data(), static_cast<std::size_t>(B * T))
                            : upload_to_device_4(y.data(), static_cast<std::size_t>(B * T));
  }
  // A complex value takes two reals: 8 bytes for float, 16 for double.
  const std::size_t element = sizeof(Real) * (complex_out ? 2 : 1);
  // Each factor is widened before multiplying, so the product is not formed in 32 bits. Two
  // signals of 5 frames and 513 bins in complex float need 5 * 513 * 2 * 8 = 41040 bytes.
  const std::size_t bytes = static_cast<std::size_t>(frames) * static_cast<std::size_t>(bins) *
                            static_cast<std::size_t>(B) * element;
  DeviceBuffer dout(B > 0 ? device_acquire(bytes, nullptr) : 0, nullptr);
  const WindowArg arg = window_arg_init(window);
  if constexpr (sizeof(Real) == 8) {
    // Device 0 and the null stream match the ensure_device and device_acquire calls above; change
    // them together.
    stft_core_f64(din.p, dout.p, B, T, n_fft, hop, center, output, eps, arg, false, 0, nullptr,
                  nullptr, false);
  } else {
    stft_core_f32(din.p, dout.p, B, T, n_fft, hop, center, output, eps, arg, false, 0, nullptr,
                  nullptr, false);
  }
  py::object result = swapped_result<Real>(complex_out, B, bins, frames);
  // The core call above runs for an empty batch too; only the copy is skipped, as dout then holds
  // no block.
  if (B == 0) return result;
  void* data = py::reinterpret_borrow<py::array>(result).mutable_data();
  // The whole block is copied at once, without reordering. This works only while the pinned
  // array's memory order equals the order in which the kernels write.
  check_gpu_result(memcpyDtoH(data, dout.p, bytes), kStftSource, complex_out ? 312 : 316,
                   "memcpyDtoH(out.mutable_data(), dout.p, (size_t)B * nf * nb * oel)", nullptr);
  return result;
}

using staged::as_stream;

void stft_resident(std::uint64_t x, std::uint64_t out, std::int64_t batch, std::int64_t length,
                   std::int32_t n_fft, std::int32_t hop, bool center, const std::string& output,
                   double eps, const py::handle& window, std::int32_t prec, std::int32_t device,
                   std::uint64_t stream) {
  const WindowArg arg = window_arg_init(window);
  // Prec 2 selects the double core with both flags off. In the float core, 0 and 3 set the first
  // flag and 3 also sets the last one; any other code leaves both off.
  if (prec == 2) {
    stft_core_f64(x, out, batch, length, n_fft, hop, center, output, eps, arg, false, device,
                  as_stream(stream), nullptr, false);
  } else {
    stft_core_f32(x, out, batch, length, n_fft, hop, center, output, eps, arg,
                  prec == 0 || prec == 3, device, as_stream(stream), nullptr, prec == 3);
  }
}

}  // namespace

void init_stft_defs(py::module_& m) {
  m.def(
      "stft_staged",
      [](const py::object& y, const py::object& window, std::int32_t n_fft, std::int32_t hop,
         bool center, const std::string& output, double eps) -> py::array {
        // The choice looks at the original object, because stft_staged force-casts to its Real: a
        // float64 input sent to the float instance would lose precision.
        return wants_double_instance(y)
                   ? py::array(stft_staged<double>(y, window, n_fft, hop, center, output, eps))
                   : py::array(stft_staged<float>(y, window, n_fft, hop, center, output, eps));
      },
      py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
      py::arg("output"), py::arg("eps") = 1e-10);
  // Unlike stft_staged, window comes after eps here and eps has no default, so positional
  // arguments cannot be carried over from one function to the other.
  m.def("stft_resident", &stft_resident, py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"),
        py::arg("length"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("output"),
        py::arg("eps"), py::arg("window"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
}

}  // namespace wispen
