// The shared-memory real FFT kernel `wispen_rfft`: real rows of n samples in, rows of n/2 + 1
// bins out, through one complex FFT of length L in shared memory (the stage sequence) and a
// post-step that separates the two rows (two-row mode, L = n, for odd n) or splits the
// half-length FFT with twiddles (single-row mode, L = n/2, for even n). The drivers cache it
// under `crfft_`; lengths 1 to 3 take the tiny kernels.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// radices multiply to L; prec float or double; io_prec kHalf stores samples as half and bins as
// half pairs, anything else in prec; tpf threads per complex FFT, rpb FFTs per block.
//
// Parameters: x (nrows rows of n samples), out (nrows rows of n/2 + 1 bins), tw (device twiddle
// table of n entries, then the Rader tables of L; read in double only), nrows (>= 1). Launch:
// blocks of rpb*tpf threads, grid ceil(nrows / rpb) (two-row: ceil(nrows / (2 rpb))), the
// contract's shared bytes; float single-row loads move 16 bytes (rows 16-byte aligned). Throws
// std::logic_error on a shape no kernel serves (single-row with odd n, radices that miss L).
GeneratedKernel gen_rfft_smem_kernel(int n, const RadixList& radices, Precision prec, int tpf,
                                     const Backend& backend, int rpb, Precision io_prec,
                                     bool two_row, bool shp);

}  // namespace wispen::codegen
