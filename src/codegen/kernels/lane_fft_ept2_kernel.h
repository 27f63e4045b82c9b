// The two-pass lane FFT kernel `wispen_fft`: rows of N = E^2 complex points, each row served by
// E threads (lanes). Lane l holds the column x[l + E j] of the row seen as an E x E matrix, runs
// a DFT of length E over it, multiplies output a by exp(-2 pi i l a / N), transposes through a
// shared tile with padded stride E + 1, and runs the second DFT of length E; its output b is
// element l + E b of the transform. Inverse kernels conjugate on load and on store and scale by
// 1/N. Double kernels read twiddles from the table `tw`; float kernels compute one sincos per
// lane and chain the powers.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "codegen/kernels/lane_fft_shape.h"

namespace wispen::codegen {

// The kernel text and its launch: block E x rows_per_block threads, grid ceil(nrows /
// rows_per_block), rows_per_block E (E + 1) `cplx` of dynamic shared memory, parameters (x, out,
// tw, nrows), tw the double table of length N. Refuses (std::logic_error) n != e^2, half
// arithmetic and rows_per_block < 1. The kernel assumes nrows >= 1.
GeneratedKernel gen_fft_ept2_kernel(const LaneFftShape& shape, const Backend& dialect);

}  // namespace wispen::codegen
