// The staged pack kernel `wispen_zpack` of the inverse STFT's FFT route (even n_fft): the
// Hermitian half spectrum of every (batch item, frame) row, read from a strided spectrogram
// Z[bb*sb + k*sk + tt*st], folded into the length-n/2 complex row z[row*(n/2) + k] whose
// unnormalised inverse FFT is n/2 times the frame's sample pairs (x[2m] + i*x[2m+1]); the same
// packing as `wispen_rpack`, reading strided input. Only the real parts of bins 0 and n/2 are
// read, as every other inverse route reads them, so the result does not depend on the route.
// Row = bb*NF + tt. Block TPF threads over k < n/2: grid x = ceil((n/2)/TPF), grid y = the rows
// of a chunk of at most 65535 starting at `row0`. Double kernels read the conjugated twiddles
// from `tw` (n entries, exp(-2*pi*i*j/n)); the others form them and never read it.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// n even. io != 0: the spectrogram is stored in prec; io == 0: in half.
GeneratedKernel gen_zpack_kernel(int n, int tpf, Precision prec, const Backend& dialect, int io);

}  // namespace wispen::codegen
