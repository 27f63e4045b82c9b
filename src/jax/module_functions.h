// The Python functions of _jaxbridge, grouped by what they serve. Each add_* registers its
// group on the module, in the module's registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen::jax {

// abi_version, cache_info.
void add_info_functions(pybind11::module_& m);
// resolve_window.
void add_window_functions(pybind11::module_& m);
// mel_register, cepstra_register.
void add_registry_functions(pybind11::module_& m);
// set_deterministic, set_shape_hint, shape_hint_clear.
void add_tuning_functions(pybind11::module_& m);
// cqt_register, icqt_register.
void add_cqt_registry_functions(pybind11::module_& m);

// handlers.
void add_handler_functions(pybind11::module_& m);

}  // namespace wispen::jax
