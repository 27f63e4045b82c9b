/*
 * Forwards STFT gradient calls from Python to the typed adjoint cores, working on raw device
 * addresses. Both entry points take the same path: the window object becomes a WindowArg, prec
 * selects the f64 or f32 core, and the integer stream becomes a backend handle. This layer copies
 * no signal data and checks no address, shape or stride, so the caller must pass values that
 * describe its buffers correctly.
 */
#include "bindings/stft_adjoint_functions.h"

#include <cstdint>
#include <string>

#include "bindings/gpu_arguments.h"
#include "bindings/staged_arrays.h"
#include "cuda_like/ops/adjoint/stft_adjoint_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

void stft_adjoint_resident(std::uint64_t g, std::uint64_t gx, std::int64_t batch, std::int32_t bins,
                           std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                           std::int64_t stride_frame, std::int32_t n_fft, std::int32_t hop,
                           bool center, std::int64_t length, const py::handle& window,
                           std::int32_t prec, std::int32_t device, std::uint64_t stream) {
  const WindowArg arg = window_arg_init(window);
  // Only the code 2 reaches the double core, and the flag after the window is fixed to false
  // there. The addresses carry no type, so prec has to match the element type the buffers really
  // hold.
  if (prec == 2) {
    stft_adjoint_core_f64(g, gx, batch, bins, frames, stride_batch, stride_bin, stride_frame, n_fft,
                          hop, center, length, arg, false, device, staged::as_stream(stream));
  } else {
    // The flag is true for prec 0 alone; prec 1 and any other code run this core with it false.
    stft_adjoint_core_f32(g, gx, batch, bins, frames, stride_batch, stride_bin, stride_frame, n_fft,
                          hop, center, length, arg, prec == 0, device, staged::as_stream(stream));
  }
}

// Differs from stft_adjoint_resident by the extra address x and by output and eps, which go to the
// core unparsed.
void stft_adjoint_mode_resident(std::uint64_t g, std::uint64_t x, std::uint64_t gx,
                                std::int64_t batch, std::int32_t bins, std::int32_t frames,
                                std::int64_t stride_batch, std::int64_t stride_bin,
                                std::int64_t stride_frame, std::int32_t n_fft, std::int32_t hop,
                                bool center, std::int64_t length, const std::string& output,
                                double eps, const py::handle& window, std::int32_t prec,
                                std::int32_t device, std::uint64_t stream) {
  const WindowArg arg = window_arg_init(window);
  if (prec == 2) {
    stft_adjoint_mode_core_f64(g, x, gx, batch, bins, frames, stride_batch, stride_bin,
                               stride_frame, n_fft, hop, center, length, output, eps, arg, false,
                               device, staged::as_stream(stream));
  } else {
    stft_adjoint_mode_core_f32(g, x, gx, batch, bins, frames, stride_batch, stride_bin,
                               stride_frame, n_fft, hop, center, length, output, eps, arg,
                               prec == 0, device, staged::as_stream(stream));
  }
}

}  // namespace

void init_stft_adjoint_defs(py::module_& m) {
  // The names bind to the C++ parameters by position. Several neighbours share a type, so swapping
  // two names here would still compile and would silently misroute keyword calls.
  m.def("stft_adjoint_resident", &stft_adjoint_resident, py::arg("g_ptr"), py::arg("gx_ptr"),
        py::arg("batch"), py::arg("bins"), py::arg("frames"), py::arg("stride_batch"),
        py::arg("stride_bin"), py::arg("stride_frame"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("length"), py::arg("window"), py::arg("prec"),
        py::arg("device") = 0, py::arg("stream") = 0);
  m.def("stft_adjoint_mode_resident", &stft_adjoint_mode_resident, py::arg("g_ptr"),
        py::arg("x_ptr"), py::arg("gx_ptr"), py::arg("batch"), py::arg("bins"), py::arg("frames"),
        py::arg("stride_batch"), py::arg("stride_bin"), py::arg("stride_frame"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("length"), py::arg("output"), py::arg("eps"),
        py::arg("window"), py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
