// The shared-memory inverse real FFT kernel `wispen_irfft`: rows of n/2 + 1 bins in, real rows
// of n samples out, scaled by 1/n so that it inverts `wispen_rfft`. A pre-step packs the bins
// into one complex row of length L (two-row mode, L = n: two spectra as real and imaginary
// parts; single-row mode, L = n/2: the even and odd halves recombined with twiddles), the stage
// sequence transforms it, and the store separates the samples. The drivers cache it under
// `cirfft_`; lengths 1 to 3 take the tiny kernels.
//
// The imaginary parts of bin 0 and, for even n, of bin n/2 are not used: the kernel reads those
// bins as real, as numpy's inverse real FFT does, so they cannot leak into the samples.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// The arguments and the launch as for gen_rfft_smem_kernel, with parameters X (nrows rows of
// n/2 + 1 bins), out (nrows rows of n samples), tw, nrows (>= 1).
GeneratedKernel gen_irfft_smem_kernel(int n, const RadixList& radices, Precision prec, int tpf,
                                      const Backend& backend, int rpb, Precision io_prec,
                                      bool two_row, bool shp);

}  // namespace wispen::codegen
