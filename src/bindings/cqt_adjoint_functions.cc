// Both gradients refuse half precision before any conversion or device work, select the device,
// fetch the plan's tables under the precision's key base and build the plan from the octave
// list on every call (only the device tables are cached). The chroma gradient checks its class
// array against this call's n_bins and n_chroma before the table is fetched, as chroma does: the
// gradient kernel indexes its per-thread class sums with the classes as given.
#include "bindings/cqt_adjoint_functions.h"

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/cqt_plan_arguments.h"
#include "bindings/staged_arrays.h"
#include "common/checks.h"
#include "cuda_like/ops/adjoint/chroma_adjoint_driver.h"
#include "cuda_like/ops/adjoint/cqt_adjoint_driver.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

// Shared by both gradients, so a half precision call is refused with the same words whichever one
// was asked for.
constexpr const char* kCqtAdjointHalfText =
    "adjoint: half gradients compute in f32; upcast the tensors";

// The addresses arrive as integers and pass to the core unchanged; the only host data read here
// are the octave list and the taps. Results leave through device memory, so the Python call
// returns None.
void cqt_adjoint_resident(std::uint64_t x, std::uint64_t g, std::uint64_t gx, std::int64_t batch,
                          std::int64_t length, std::int32_t n_levels, const py::list& octaves,
                          const py::object& taps, const std::string& plan_key, std::int32_t n_bins,
                          std::int64_t frames, const std::string& output, double eps,
                          std::int32_t prec, std::int32_t device, std::uint64_t stream) {
  // Only 0 is refused: 2 runs the double core and every other value the float one.
  check_arg(prec != 0, kCqtAdjointHalfText);
  // Has to precede the table calls below, which take no device argument of their own.
  ensure_device(device);
  // Formed as the forward functions form it, so the same plan_key names the same tables: "p" with
  // prec 1 gives "p_4" and the taps go under "p_4_taps". A half precision forward call also ends
  // in "_4" and uses that name too.
  const std::string key = cqt_key_base(plan_key, prec);
  // Table, plan and core are chosen together, since each core expects tables of its own element
  // type.
  if (prec == 2) {
    const devptr_t table = cqt_taps_table_f64(taps, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f64(octaves, key);
    cqt_adjoint_core_f64(x, g, gx, batch, length, n_levels, plan, table, n_bins, frames, output,
                         eps, device, staged::as_stream(stream));
  } else {
    const devptr_t table = cqt_taps_table_f32(taps, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f32(octaves, key);
    cqt_adjoint_core_f32(x, g, gx, batch, length, n_levels, plan, table, n_bins, frames, output,
                         eps, device, staged::as_stream(stream));
  }
}

// Follows the path of cqt_adjoint_resident with a class table added; output and eps are absent
// because the chroma core takes neither.
void chroma_adjoint_resident(std::uint64_t x, std::uint64_t g, std::uint64_t gx, std::int64_t batch,
                             std::int64_t length, std::int32_t n_levels, const py::list& octaves,
                             const py::object& taps, const py::object& classes,
                             const std::string& plan_key, std::int32_t n_bins,
                             std::int32_t n_chroma, std::int64_t frames, std::int32_t prec,
                             std::int32_t device, std::uint64_t stream) {
  check_arg(prec != 0, kCqtAdjointHalfText);
  // Needs its own test: with n_bins 0 and an empty class array, the class check below would pass
  // for any n_chroma.
  check_arg(n_chroma >= 1, "chroma: n_chroma must be at least 1");
  check_chroma_classes(classes, n_bins, n_chroma);
  ensure_device(device);
  const std::string key = cqt_key_base(plan_key, prec);
  // The classes are 64-bit integers in either precision, so one fetch ahead of the branch serves
  // both cores.
  const devptr_t cls_table = chroma_class_table(classes, key);
  if (prec == 2) {
    const devptr_t table = cqt_taps_table_f64(taps, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f64(octaves, key);
    chroma_adjoint_core_f64(x, g, gx, batch, length, n_levels, plan, table, cls_table, n_bins,
                            n_chroma, frames, device, staged::as_stream(stream));
  } else {
    const devptr_t table = cqt_taps_table_f32(taps, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f32(octaves, key);
    chroma_adjoint_core_f32(x, g, gx, batch, length, n_levels, plan, table, cls_table, n_bins,
                            n_chroma, frames, device, staged::as_stream(stream));
  }
}

}  // namespace

// pybind11 pairs the py::arg entries with the C++ parameters by position, so a parameter added or
// moved above must be added or moved here as well. Only device and stream may be left out.
void add_cqt_adjoint_resident(py::module_& m) {
  m.def("cqt_adjoint_resident", &cqt_adjoint_resident, py::arg("x_ptr"), py::arg("g_ptr"),
        py::arg("gx_ptr"), py::arg("batch"), py::arg("length"), py::arg("n_levels"),
        py::arg("octaves"), py::arg("taps"), py::arg("plan_key"), py::arg("n_bins"),
        py::arg("frames"), py::arg("output"), py::arg("eps"), py::arg("prec"),
        py::arg("device") = 0, py::arg("stream") = 0);
}

// The list differs from the CQT one in having classes and n_chroma and in lacking output and eps.
void add_chroma_adjoint_resident(py::module_& m) {
  m.def("chroma_adjoint_resident", &chroma_adjoint_resident, py::arg("x_ptr"), py::arg("g_ptr"),
        py::arg("gx_ptr"), py::arg("batch"), py::arg("length"), py::arg("n_levels"),
        py::arg("octaves"), py::arg("taps"), py::arg("classes"), py::arg("plan_key"),
        py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"), py::arg("prec"),
        py::arg("device") = 0, py::arg("stream") = 0);
}

}  // namespace wispen
