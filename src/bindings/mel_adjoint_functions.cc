/*
 * Runs the gradient of a mel spectrogram on addresses the caller already holds on a device, and
 * exposes it to Python. The addresses and strides go through unchanged; the host-side work is
 * turning the filter bank into a float64 view and the window into a WindowArg. The precision code
 * then picks the double or the float core, which gets the caller's device and stream.
 */
#include "bindings/mel_adjoint_functions.h"

#include <cstdint>
#include <string>

#include "bindings/gpu_arguments.h"
#include "bindings/staged_arrays.h"
#include "cuda_like/ops/adjoint/mel_adjoint_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

void mel_adjoint_resident(std::uint64_t g, std::uint64_t x, std::uint64_t gx, std::int64_t batch,
                          std::int32_t n_mels, std::int32_t frames, std::int64_t stride_batch,
                          std::int64_t stride_bin, std::int64_t stride_frame,
                          const py::handle& bank, std::int32_t n_fft, std::int32_t hop, bool center,
                          std::int64_t length, double power, const std::string& output, double eps,
                          const py::handle& window, std::int32_t prec, std::int32_t device,
                          std::uint64_t stream) {
  // A bank without two axes fails in the shape query with numpy's axis error.
  const staged::CArray<double> fb = staged::convert<double>(bank);
  // The view borrows fb's memory, so fb has to stay in scope until the core has returned. A 128 ×
  // 1025 bank gives 128 rows and 1025 columns, while n_mels travels separately as the caller
  // passed it.
  const FilterBankView view{fb.data(), fb.shape(0), fb.shape(1)};
  const WindowArg arg = window_arg_init(window);
  if (prec == 2) {
    mel_adjoint_core_f64(g, x, gx, batch, n_mels, frames, stride_batch, stride_bin, stride_frame,
                         view, n_fft, hop, center, length, power, output, eps, arg, false, device,
                         staged::as_stream(stream));
  } else {
    // The flag after arg is true for prec 0 alone; prec 1, for example, reaches this branch with
    // false.
    mel_adjoint_core_f32(g, x, gx, batch, n_mels, frames, stride_batch, stride_bin, stride_frame,
                         view, n_fft, hop, center, length, power, output, eps, arg, prec == 0,
                         device, staged::as_stream(stream));
  }
}

}  // namespace

void init_mel_adjoint_defs(py::module_& m) {
  m.def("mel_adjoint_resident", &mel_adjoint_resident, py::arg("g_ptr"), py::arg("x_ptr"),
        py::arg("gx_ptr"), py::arg("batch"), py::arg("n_mels"), py::arg("frames"),
        py::arg("stride_batch"), py::arg("stride_bin"), py::arg("stride_frame"), py::arg("fb"),
        py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("length"), py::arg("power"),
        py::arg("output"), py::arg("eps"), py::arg("window"), py::arg("prec"),
        py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
