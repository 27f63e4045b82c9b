// The single-kernel real forward Bluestein FFT `wispen_rfft`: n real samples to n/2 + 1 bins
// through one circular convolution of length M in shared memory (bluestein_conv_common.h). In
// pair mode one convolution carries two real rows as the real and imaginary parts and the
// store splits the two spectra. The drivers pass the forward chirp and filter and
// scale = 1 / P(M); they cache it under keys beginning `crblue_`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// As gen_fft_bluestein_conv_kernel, with parameters x (nrows rows of n reals), out (nrows rows
// of n/2 + 1 `cplx`), tw, bch, filt, scale, nrows (real rows, >= 1). Grid ceil(nrows / R), or
// ceil(ceil(nrows / 2) / R) in pair mode; with an odd row count in pair mode the last pair reads
// the last row twice and stores only its first row.
GeneratedKernel gen_rfft_bluestein_kernel(int n, int M, const RadixList& radices, Precision prec,
                                          int tpf, const Backend& backend, int R, bool pair);

}  // namespace wispen::codegen
