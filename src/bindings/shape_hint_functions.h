// The GPU modules' functions that let the package's Python layer steer and inspect how the GPU
// operations launch: storing and clearing shape hints (launch configurations that the
// operations look up by their call's shape), reading the shape epoch that every hint change
// advances, and the route explanation. Backend-neutral, registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: set_shape_hint(op, n_fft, hop, center, prec, output, extra, device,
// ept, fpb, tpf, core, var=0), shape_epoch(), shape_hint_clear(), route_explain(op, n_fft, prec,
// device=0).
void add_shape_hint_functions(pybind11::module_& m);

}  // namespace wispen
