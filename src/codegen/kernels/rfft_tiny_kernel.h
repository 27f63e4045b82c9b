// The tiny real FFT kernels `wispen_rfft_tiny` for the lengths 1, 2 and 3: each thread
// transforms one row with the closed-form DFT of its length; no shared memory, barrier or
// twiddle table. The drivers cache them under `crffttiny_` (forward) and `cirffttiny_`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// n in 1..3 (any other length is written as 3); prec float or double; io_prec kHalf stores
// samples as half and bins as half pairs, anything else in prec.
//
// Parameters: forward x (nrows rows of n samples), out (nrows rows of n/2 + 1 bins), nrows;
// inverse X (rows of bins), out (rows of samples), nrows. Launch: blocks of 256 threads, grid
// ceil(nrows / 256), no shared memory; thread r transforms row r. The inverse reads bin 0, and
// bin 1 for n = 2, as real (their imaginary parts are not used), as numpy's inverse real FFT.
GeneratedKernel gen_rfft_tiny_kernel(int n, bool inverse, Precision prec, Precision io_prec,
                                     const Backend& backend);

}  // namespace wispen::codegen
