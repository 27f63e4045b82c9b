// The GPU modules' cepstra gradient on device addresses, enqueued on the caller's device and
// stream: cepstra_adjoint_resident. prec 2 runs the double instance; prec 0 (half) is refused
// before anything else, the bank's conversion included; every other prec runs in float.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers cepstra_adjoint_resident(gc_ptr, x_ptr, gx_ptr, batch, length, fb, n_fft, hop,
// center, n_out, lifter, top_db, eps, window, prec, device=0, stream=0); it follows
// cepstra_resident in the module's table.
void init_cepstra_adj_defs(pybind11::module_& m);

}  // namespace wispen
