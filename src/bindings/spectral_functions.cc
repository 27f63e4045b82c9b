#include "bindings/spectral_functions.h"

#include <cstdint>
#include <stdexcept>

#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/spectral/spectral_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {

using staged::as_stream;

// prec 2 runs the double instance; every other prec the float instance, with half storage for
// prec 0 in the reduction. The gradient refuses prec 0.
void init_spectral_defs(py::module_& m) {
  m.def(
      "spectral_reduce_resident",
      [](std::uint64_t mp, std::uint64_t out, std::int64_t rows, std::int64_t n, std::int32_t stat,
         double fstep, double p, double amin, double roll, std::int32_t prec, std::int32_t device,
         std::uint64_t stream) {
        if (prec == 2) {
          spectral_reduce_launch<double>(mp, out, rows, n, stat, fstep, p, amin, roll, false,
                                         device, as_stream(stream));
        } else {
          spectral_reduce_launch<float>(mp, out, rows, n, stat, fstep, p, amin, roll, prec == 0,
                                        device, as_stream(stream));
        }
      },
      py::arg("m_ptr"), py::arg("out_ptr"), py::arg("rows"), py::arg("n"), py::arg("stat"),
      py::arg("fstep"), py::arg("p"), py::arg("amin"), py::arg("roll"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
  m.def(
      "spectral_adjoint_resident",
      [](std::uint64_t mp, std::uint64_t gy, std::uint64_t gm, std::int64_t rows, std::int64_t n,
         std::int32_t stat, double fstep, double p, double amin, std::int32_t prec,
         std::int32_t device, std::uint64_t stream) {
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
