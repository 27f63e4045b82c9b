// mel_register and cepstra_register: Python fills the plan registries that the mel and
// cepstra targets read by plan_key.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "engine/framed/plan_registry.h"
#include "jax/module_functions.h"

namespace py = pybind11;

namespace wispen::jax {
namespace {

void mel_register_body(const std::string& plan_key, const py::object& filterbank) {
  // Conversion failures raise numpy's own exception.
  const py::array_t<double, py::array::c_style | py::array::forcecast> fb(filterbank);
  if (fb.ndim() != 2) throw std::invalid_argument("mel filterbank must be 2-D");
  mel_registry_fill(plan_key, static_cast<std::int32_t>(fb.shape(0)),
                    static_cast<std::int32_t>(fb.shape(1)), fb.data());
}

void cepstra_register_body(const std::string& plan_key, const std::string& mel_key,
                           std::int32_t n_out, double lifter) {
  cepstra_registry_fill(plan_key, mel_key, n_out, lifter);
}

}  // namespace

void add_registry_functions(py::module_& m) {
  m.def("mel_register", &mel_register_body, py::arg("plan_key"), py::arg("filterbank"));
  m.def("cepstra_register", &cepstra_register_body, py::arg("plan_key"), py::arg("mel_key"),
        py::arg("n_out"), py::arg("lifter"));
}

}  // namespace wispen::jax
