/*
 * Turns the Python arguments of the cepstra gradient into a bank view and a window argument, then
 * passes them with the device addresses to the float or double driver. Only the bank and the
 * window are read on the host; the signal and the gradients stay plain addresses. The function
 * selects no device itself and hands device and stream on to the driver.
 */
#include "bindings/cepstra_adjoint_functions.h"

#include <cstdint>

#include "bindings/gpu_arguments.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/adjoint/cepstra_adjoint_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

void cepstra_adjoint_resident(std::uint64_t gc, std::uint64_t x, std::uint64_t gx,
                              std::int64_t batch, std::int64_t length, const py::handle& bank,
                              std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t n_out,
                              double lifter, double top_db, double eps, const py::handle& window,
                              std::int32_t prec, std::int32_t device, std::uint64_t stream) {
  check_arg(prec != 0, "adjoint: half gradients compute in f32; upcast the tensors");
  // A bank without two axes fails in the shape query with numpy's axis error.
  const staged::CArray<double> fb = staged::convert<double>(bank);
  // The view borrows fb's memory, so fb has to stay alive until the driver call returns.
  const FilterBankView view{fb.data(), fb.shape(0), fb.shape(1)};
  const WindowArg arg = window_arg_init(window);
  if (prec == 2) {
    cepstra_adjoint_core_f64(gc, x, gx, batch, length, view, n_fft, hop, center, n_out, lifter,
                             top_db, eps, arg, device, staged::as_stream(stream));
  } else {
    cepstra_adjoint_core_f32(gc, x, gx, batch, length, view, n_fft, hop, center, n_out, lifter,
                             top_db, eps, arg, device, staged::as_stream(stream));
  }
}

}  // namespace

void init_cepstra_adj_defs(py::module_& m) {
  // pybind11 pairs these names with the C++ parameters by position, so both lists must change
  // together.
  m.def("cepstra_adjoint_resident", &cepstra_adjoint_resident, py::arg("gc_ptr"), py::arg("x_ptr"),
        py::arg("gx_ptr"), py::arg("batch"), py::arg("length"), py::arg("fb"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("n_out"), py::arg("lifter"), py::arg("top_db"),
        py::arg("eps"), py::arg("window"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
}

}  // namespace wispen
