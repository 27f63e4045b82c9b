// The second pass of the staged real FFT, kernel `wispen_rfft2`: a real row of even length
// n = 2L whose pair row's length-L FFT runs as L = b * value in two passes. The first pass (the
// four-step pass 0 kernel) leaves x[p * value + c] such that the length-b DFT down column c,
// Y_c[k1], is Z[k1 * value + c]. Block x loads the columns u0 .. u0 + val - 1 (u0 = x * val) and
// their mirror columns (value - c) mod value into shared memory (slot r of row p at
// RSP(p * 2 * val + r), RSP(i) = i + (i >> 4)), runs the column FFTs there and splits the pairs
// Z[k], Z[L - k] into the bins X[k] = E + W*O and X[L - k] = conj E + W2*conj O of the real
// row (W = exp(-2*pi*i*k/n)). Block tpf threads; grid (value / (2 * val) + 1, rows), the
// drivers advancing the pointers per 65535-row chunk. Double kernels read every twiddle from
// `tw` (n entries); float kernels form them. The drivers cache it under `cfr2_`.
//
// Each bin 0 .. L is stored by exactly one thread: columns 0 .. value/2 store X[k], columns
// 1 .. value/2 - 1 also store X[L - k], column 0 stores X[L] only for k = 0, and the columns
// above value/2 that the last block holds as helpers store nothing. The two forms of a bin can
// differ in the last bit, so a result that depended on which thread wrote last would not be
// reproducible.
#pragma once

#include <cstdint>

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// io_prec kHalf: `out` holds half pairs; anything else: `cplx` of prec. The input is always
// `cplx` of prec. Parameters: x, out, tw, nrows (declared, not read). Throws std::logic_error
// unless L = b * value, value is even, val divides value / 2, tpf is in 1 .. 1024 and prec is
// float or double.
GeneratedKernel gen_rfft2_kernel(int L, int b, int value, int val, int tpf, Precision prec,
                                 const Backend& dialect, Precision io_prec);

// The dynamic shared bytes the drivers launch with: d + (d - 1) / 16 + 1 `cplx` values of prec
// for the d = 2 * val * b values of a block, one more than the RSP(d - 1) + 1 the kernel
// indexes, so the bytes equal the four-step passes' rule for the same d.
std::uint32_t rfft2_shared_bytes(int b, int val, Precision prec);

}  // namespace wispen::codegen
