// One pass of the four-step FFT, kernel `wispen_fft`: with n = n1 * n2, input index
// j = j1 + n1 * j2 and output index k = k2 + n2 * k1, pass 0 transforms each column j1 of the row
// seen as n2 rows of n1 (length n2), multiplies result k2 by exp(-2*pi*i*j1*k2/n) and stores it
// transposed at z[j1 * n2 + k2]; pass 1 transforms each column k2 of z seen as n1 rows of n2
// (length n1) and stores result k1 at out[k1 * n2 + k2], the natural order. A block moves a tile
// of T whole columns through shared memory padded by RSP(i) = i + (i >> 4). An inverse
// transform conjugates on pass 0's load and conjugates and scales by 1/n on pass 1's store.
// Float rows with even sizes move two complex values per 16-byte access. The drivers cache the
// passes under `cfs1v2_` and `cfs2v2_` (the staged real FFT's first pass under `cfr1_`).
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// L = n2 and O = n1 for pass 0, L = n1 and O = n2 for pass 1. io_prec kHalf stores pass 0's
// input and pass 1's output as half pairs, anything else in prec; the intermediate z is always
// `cplx` of prec.
//
// Parameters: x (rows of n), out (rows of n), tw (the device twiddle table of length n, read in
// double only), nrows (declared, not read: the grid's y extent is the row count). Launch: grid
// (O / T, rows), `threads` threads, the contract's shared bytes; at most 65535 rows a launch,
// x and out advanced between launches. Throws std::logic_error when n != n1 * n2, when T does
// not divide O, when threads is outside 1..1024, or on pass other than 0 and 1.
GeneratedKernel gen_fft_rsp_pass_kernel(int n, int n1, int n2, int pass, int T, int threads,
                                        Precision prec, const Backend& backend, bool inverse,
                                        Precision io_prec);

// Whether the pass moves two complex floats per float4 access.
bool rsp_pass_vector_path(int n, int n1, int n2, int pass, int T, Precision prec,
                          const Backend& backend, Precision io_prec);

}  // namespace wispen::codegen
