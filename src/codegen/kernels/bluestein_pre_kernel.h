// `wispen_bgpre`, the first kernel of the staged Bluestein route in global memory: each input
// row times the chirp, zero-padded to M, into a scratch row of M `cplx` at the compute
// precision. Kind 0 reads n complex values, kind 1 n reals, kind 2 the n/2 + 1 bins of a
// Hermitian spectrum, rebuilt in full with bins 0 and (even n) n/2 taken as real. The drivers
// cache it under `cgbpre_`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// kind 0 complex, 1 real forward, 2 inverse real; io_prec kHalf reads half storage, anything
// else prec. Parameters x, out (rows of M), bch (n chirp values); grid (ceil(M / 256), rows),
// blocks of 256. Throws std::logic_error on M < 2n - 1, a kind outside 0..2 or half arithmetic.
GeneratedKernel gen_bluestein_pre_kernel(int n, int M, Precision prec, int kind,
                                         const Backend& backend, Precision io_prec);

}  // namespace wispen::codegen
