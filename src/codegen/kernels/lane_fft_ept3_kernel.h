// The three-pass lane FFT kernel `wispen_fft`: rows of N = E^3 complex points, each row served by
// E^2 threads holding E values each. With m = t + E^2 j and t = t0 + E t1, pass 1 of thread t
// transforms over j and multiplies output k1 by exp(-2 pi i t k1 / N); a transpose through the
// row's N shared values gives thread t0 E + k1 its pass-2 inputs, whose outputs k2 are multiplied
// by exp(-2 pi i E t0 k2 / N); a second transpose in the same region feeds pass 3, whose output
// k3 of thread t'' is element t'' / E + E (t'' % E) + E^2 k3. Every twiddle is its own table read
// (double) or sincos (float).
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "codegen/kernels/lane_fft_shape.h"

namespace wispen::codegen {

// The kernel text and its launch: block E^2 x rows_per_block threads, grid ceil(nrows /
// rows_per_block), rows_per_block N `cplx` of dynamic shared memory, parameters (x, out, tw,
// nrows), tw the double table of length N. Refuses (std::logic_error) n != e^3, half arithmetic
// and rows_per_block < 1. The kernel assumes nrows >= 1.
GeneratedKernel gen_fft_ept3_kernel(const LaneFftShape& shape, const Backend& dialect);

}  // namespace wispen::codegen
