/*
 * Exposes the dB conversion, its inverse and its gradient to Python as functions on raw device
 * addresses. Each lambda turns the integer stream into a stream handle, picks a driver instance
 * from prec and forwards the remaining arguments unchanged. No array is converted or allocated
 * here, so the caller must supply addresses of memory that matches the sizes and precision it
 * passes.
 */
#include "bindings/db_functions.h"

#include <cstdint>
#include <stdexcept>

#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/spectral/db_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {

using staged::as_stream;

// prec 2 runs the double instance; every other prec (half included) the float instance, which
// reads and writes float32. The gradient refuses prec 0.
void init_db_defs(py::module_& m) {
  // The data is described as items blocks of n values, and hastop travels beside topdb as its own
  // flag, so no topdb value has to stand for "no limit".
  m.def(
      "db_resident",
      [](std::uint64_t s, std::uint64_t out, std::int64_t items, std::int64_t n, double mul,
         double amin, double cref, double topdb, bool hastop, std::int32_t prec,
         std::int32_t device, std::uint64_t stream) {
        if (prec == 2) {
          db_core<double>(s, out, items, n, mul, amin, cref, topdb, hastop, device,
                          as_stream(stream));
        } else {
          db_core<float>(s, out, items, n, mul, amin, cref, topdb, hastop, device,
                         as_stream(stream));
        }
      },
      py::arg("s_ptr"), py::arg("out_ptr"), py::arg("items"), py::arg("n"), py::arg("mul"),
      py::arg("amin"), py::arg("cref"), py::arg("topdb"), py::arg("hastop"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
  // The inverse takes one flat total instead of items and n: a caller that converted 4 items of
  // 1000 values passes 4000.
  m.def(
      "db_inv_resident",
      [](std::uint64_t d, std::uint64_t out, std::int64_t total, double mul, double ref,
         std::int32_t prec, std::int32_t device, std::uint64_t stream) {
        if (prec == 2) {
          db_inv_core<double>(d, out, total, mul, ref, device, as_stream(stream));
        } else {
          db_inv_core<float>(d, out, total, mul, ref, device, as_stream(stream));
        }
      },
      py::arg("d_ptr"), py::arg("out_ptr"), py::arg("total"), py::arg("mul"), py::arg("ref"),
      py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def(
      "db_adjoint_resident",
      [](std::uint64_t s, std::uint64_t g, std::uint64_t gs, std::int64_t items, std::int64_t n,
         double mul, double amin, double topdb, bool hastop, std::int32_t prec, std::int32_t device,
         std::uint64_t stream) {
        // Tested before the dispatch because the else branch below would otherwise accept prec 0
        // and run the float instance on it. The refusal reaches Python as ValueError, with nothing
        // enqueued.
        check_arg<std::invalid_argument>(prec != 0,
                                         "db: half gradients compute in f32 - upcast the tensors");
        if (prec == 2) {
          db_adjoint_core<double>(s, g, gs, items, n, mul, amin, topdb, hastop, device,
                                  as_stream(stream));
        } else {
          db_adjoint_core<float>(s, g, gs, items, n, mul, amin, topdb, hastop, device,
                                 as_stream(stream));
        }
      },
      py::arg("s_ptr"), py::arg("g_ptr"), py::arg("gs_ptr"), py::arg("items"), py::arg("n"),
      py::arg("mul"), py::arg("amin"), py::arg("topdb"), py::arg("hastop"), py::arg("prec"),
      py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
