// The GPU modules' Griffin-Lim functions: griffinlim_staged on numpy planes (device 0, the
// default stream, synchronised, the signal in a pinned array; the caller's phase array is left
// untouched) and griffinlim_resident on device addresses (enqueued on the caller's device and
// stream; the caller's phase plane ends holding the last phase estimate). Backend-neutral,
// registered by every GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: griffinlim_staged(S, ang, window, n_fft, hop, center, n_iter,
// momentum, length) and griffinlim_resident(s_ptr, ang_ptr, y_ptr, batch, frames, bins, n_fft,
// hop, center, n_iter, momentum, length, window, prec, device=0, stream=0).
void init_griffinlim_defs(pybind11::module_& m);

}  // namespace wispen
