// `wispen_bgmul` of the staged Bluestein route: each scratch row of M `cplx` times the filter
// spectrum, in place. The drivers cache it under `cgbmul_`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// Parameters filt (M values), z (rows of M); grid (ceil(M / 256), rows), blocks of 256.
// Throws std::logic_error on M < 1 or half arithmetic.
GeneratedKernel gen_bluestein_mul_kernel(int M, Precision prec, const Backend& backend);

}  // namespace wispen::codegen
