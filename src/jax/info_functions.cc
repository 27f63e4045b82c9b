// abi_version, cache_info and the accepted-and-ignored tuning calls. The CPU engine has no
// launch configurations to tune, so the tuning calls only accept their arguments.
#include <pybind11/pybind11.h>

#include "engine/framed/plan_registry.h"
#include "jax/ffi_cqt_registry.h"
#include "jax/module_functions.h"

namespace py = pybind11;

namespace wispen::jax {

void add_info_functions(py::module_& m) {
  m.def("abi_version", [] { return 3; });
  m.def("cache_info", [] {
    py::dict info;
    info["mel_plans"] = mel_registry_size();
    info["cqt_plans"] = cqt_registry_size();
    info["lifetime"] = "process";
    return info;
  });
}

void add_tuning_functions(py::module_& m) {
  m.def("set_deterministic", [](bool) {});
  m.def("set_shape_hint", [](const py::args&, const py::kwargs&) {});
  m.def("shape_hint_clear", [] {});
}

}  // namespace wispen::jax
