// The single-kernel inverse real Bluestein FFT `wispen_irfft`: n/2 + 1 Hermitian bins to n real
// samples through one circular convolution of length M in shared memory
// (bluestein_conv_common.h). The full spectrum is rebuilt from the stored bins; bins 0 and (even
// n) n/2 are taken as real, so whatever their imaginary parts hold the samples are the same. In
// pair mode the two spectra A and C travel as A + i*C and the result carries the first row in
// its real and the second in its imaginary part. The drivers pass the inverse chirp and filter
// and scale = (1/n) / P(M); they cache it under keys beginning `crblue_`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// As gen_rfft_bluestein_kernel with x (nrows rows of n/2 + 1 `cplx`) and out (nrows rows of n
// reals).
GeneratedKernel gen_irfft_bluestein_kernel(int n, int M, const RadixList& radices, Precision prec,
                                           int tpf, const Backend& backend, int R, bool pair);

}  // namespace wispen::codegen
