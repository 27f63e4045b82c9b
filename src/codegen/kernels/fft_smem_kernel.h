// The shared-memory complex FFT kernel `wispen_fft`: a batch of n-point complex FFTs, one row
// per group of TPF threads, the whole row held in shared memory and transformed by the stage
// sequence (radix_stages.h). Forward and inverse (by conjugation on load and on store, scaled
// by 1/n), float and double arithmetic, and half storage with float arithmetic. The drivers
// cache it under the key prefix `cfft_`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// n >= 1; radices multiply to n (from factorize_fft_radices); prec float or double; io_prec
// kHalf stores rows as half pairs, anything else in prec; tpf threads per row, rpb rows per
// block; shp pads the shared row with one slot every 16 elements.
//
// Parameters: x (nrows rows of n `iot`), out (same layout), tw (the device twiddle table, read
// in double only), nrows (>= 1). Launch: blocks of rpb*tpf threads, grid ceil(nrows / rpb),
// rpb * (n + rader scratch + padding) complex elements of prec of dynamic shared memory; rows
// start 16-byte aligned where the loads move 16 bytes. Rows past nrows in the last block read
// the last row and store nothing. Throws std::logic_error on a precondition the stages refuse.
GeneratedKernel gen_fft_smem_kernel(int n, const RadixList& radices, Precision prec, int tpf,
                                    const Backend& backend, bool inverse, int rpb,
                                    Precision io_prec, bool shp);

}  // namespace wispen::codegen
