/*
 * Adapts Python arguments to the inverse STFT's adjoint cores: the window object and integer
 * stream are converted first, then prec selects the core that works on the device addresses.
 */
#include "bindings/istft_adjoint_functions.h"

#include <cstdint>

#include "bindings/gpu_arguments.h"
#include "bindings/staged_arrays.h"
#include "cuda_like/ops/adjoint/istft_adjoint_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

void istft_adjoint_resident(std::uint64_t gy_ptr, std::uint64_t gz_ptr, std::int64_t batch,
                            std::int64_t length, std::int32_t n_fft, std::int32_t hop, bool center,
                            std::int32_t frames, const py::handle& window, std::int32_t prec,
                            std::int32_t device, std::uint64_t stream) {
  const WindowArg arg = window_arg_init(window);
  const stream_t s = staged::as_stream(stream);
  if (prec == 2) {
    istft_adjoint_core_f64(gy_ptr, gz_ptr, batch, length, n_fft, hop, center, frames, arg, false,
                           device, s);
  } else {
    // The flag is true for prec 0 alone, so half is reported to the float core rather than tested
    // here. Any other value except 2 runs as plain float.
    istft_adjoint_core_f32(gy_ptr, gz_ptr, batch, length, n_fft, hop, center, frames, arg,
                           prec == 0, device, s);
  }
}

}  // namespace

void init_istft_adjoint_defs(py::module_& m) {
  m.def("istft_adjoint_resident", &istft_adjoint_resident, py::arg("gy_ptr"), py::arg("gz_ptr"),
        py::arg("batch"), py::arg("length"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("frames"), py::arg("window"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
}

}  // namespace wispen
