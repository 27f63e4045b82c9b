// The single-kernel complex Bluestein FFT `wispen_fft`: n-point complex transforms of lengths
// with a large prime factor as one circular convolution of length M per row, all in shared
// memory (bluestein_conv_common.h). The direction lives in the tables, not in the text: the
// drivers pass the chirp and filter of the direction and scale = (inverse ? 1/n : 1) / P(M),
// P(M) = bluestein_prime_product(radices). The drivers cache it under the key prefix `cblue_`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// n >= 1; M >= 2n - 1 (the drivers pass bluestein_length(n)); radices multiply to M; prec float
// or double; tpf threads per row, R rows per block, tpf * R <= 1024.
//
// Parameters: x (nrows rows of n `cplx`), out (same layout), tw (the device twiddle table of
// length M, read in double only), bch (n chirp values), filt (M filter spectrum values), scale,
// nrows (>= 1). Launch: blocks of tpf * R threads, grid ceil(nrows / R), the contract's shared
// bytes (the drivers check them against the device under the name "bluestein: M"). Rows past
// nrows in the last block work on the last row and store nothing. Throws std::logic_error on a
// shape bluestein_shape refuses.
GeneratedKernel gen_fft_bluestein_conv_kernel(int n, int M, const RadixList& radices,
                                              Precision prec, int tpf, const Backend& backend,
                                              int R);

}  // namespace wispen::codegen
