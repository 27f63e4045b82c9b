#include "bindings/runtime_control_functions.h"

#include <cstdint>

#include "cuda_like/deterministic.h"
#include "gpu_backend.h"

namespace py = pybind11;

namespace wispen {
namespace {

void set_deterministic(std::int32_t on) {
  set_deterministic_mode(on != 0);
}

}  // namespace

void add_runtime_control_functions(py::module_& m) {
  m.def("set_deterministic", &set_deterministic, py::arg("on"));
  // Blocks in use, the pinned blocks behind live staged result arrays among them, are not
  // touched: they return to their pool when released.
  m.def("drain_pool", [] {
    device_trim();
    pinned_trim();
  });
  // The device tables (windows, twiddles, chirps, banks) have no release: each one is uploaded
  // once per process and device and stays valid for every kernel that was handed its address.
  m.def("clear_tables", [] {});
}

}  // namespace wispen
