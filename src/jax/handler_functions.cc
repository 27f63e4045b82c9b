// handlers(): the target table as {name: {"cpu": address}} in table order; "cuda" and "rocm"
// entries appear only for rows that have such a handler.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "jax/ffi_target_table.h"
#include "jax/module_functions.h"

namespace py = pybind11;

namespace wispen::jax {
namespace {

py::int_ address_of(XLA_FFI_Handler* handler) {
  return py::int_(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handler)));
}

py::dict handlers_body() {
  py::dict out;
  for (const FfiTargetRecord& record : ffi_target_table()) {
    py::dict entry;
    entry["cpu"] = address_of(record.cpu);
    if (record.cuda != nullptr) entry["cuda"] = address_of(record.cuda);
    if (record.rocm != nullptr) entry["rocm"] = address_of(record.rocm);
    out[py::str(record.name)] = entry;
  }
  return out;
}

}  // namespace

void add_handler_functions(py::module_& m) {
  m.def("handlers", &handlers_body);
}

}  // namespace wispen::jax
