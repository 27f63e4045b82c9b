// The staged gather kernel `wispen_zgather` of the inverse STFT's FFT route (odd n_fft): the
// n/2 + 1 bins of every (batch item, frame) row copied out of a strided spectrogram,
// Z[bb*sb + k*sk + tt*st], into contiguous compute-precision rows z[row*(n/2 + 1) + k], for the
// batched inverse real FFT. Any layout of a (batch, bins, frames) array, transposed or sliced,
// is read without a copy. Row = bb*NF + tt. Block TPF threads over the bins: grid x =
// ceil((n/2 + 1)/TPF), grid y = the rows of a chunk of at most 65535, the chunk's first row
// passed as `row0` (the pointers are not advanced per chunk).
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// io != 0: the spectrogram is stored in prec; io == 0: in half.
GeneratedKernel gen_zgather_kernel(int n, int tpf, Precision prec, const Backend& dialect, int io);

}  // namespace wispen::codegen
