// The GPU modules' batched FFT functions: fft, rfft and irfft on numpy arrays (staged: device 0,
// the default stream, synchronised, the result in a pinned array) and on device addresses
// (resident: enqueued on the caller's device and stream). Backend-neutral, registered by every
// GPU module.
#pragma once

#include <pybind11/pybind11.h>

namespace wispen {

// Registers, in this order: fft_staged(x, inverse), rfft_staged(x), irfft_staged(X, n),
// fft_resident(x, out, B, N, inverse, prec, dev, stream), rfft_resident(x, out, B, N, prec, dev,
// stream), irfft_resident(X, out, B, n, prec, dev, stream).
void init_fft_defs(pybind11::module_& m);

}  // namespace wispen
