// `wispen_bgpost`, the last kernel of the staged Bluestein route: the first K entries of each
// scratch row times the chirp and `scale`, converted to the storage precision (K = n/2 + 1 for
// kind 1, else n; kind 2 keeps the real part). The drivers pass scale = (inverse ? 1/n : 1),
// the inverse four-step FFT having divided by M, and cache it under `cgbpost_`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// Parameters z (rows of M), out (rows of K), bch (n values), scale; grid (ceil(K / 256), rows),
// blocks of 256. Throws std::logic_error as gen_bluestein_pre_kernel.
GeneratedKernel gen_bluestein_post_kernel(int n, int M, Precision prec, int kind,
                                          const Backend& backend, Precision io_prec);

}  // namespace wispen::codegen
