// The staged pack kernel `wispen_rpack`: the reverse of the split. The n/2 + 1 Hermitian bins of
// a real row of even length n become the length-n/2 complex row whose unnormalised inverse FFT
// is n/2 times the row's sample pairs (x[2m] + i*x[2m+1]); the driver scales. Only the real
// parts of bins 0 and n/2 are read, as the inverse STFT and the inverse real FFT read them, so
// the result does not depend on the route. Block TPF threads over k < n/2 (grid x =
// ceil((n/2)/TPF)), grid y = rows. Double kernels read the conjugated twiddles from `tw`.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// io != 0: the bins are stored in prec; io == 0: in half.
GeneratedKernel gen_rpack_kernel(int n, int tpf, Precision prec, const Backend& dialect, int io);

}  // namespace wispen::codegen
