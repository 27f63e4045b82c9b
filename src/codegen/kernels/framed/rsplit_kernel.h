// The staged split kernel `wispen_rsplit`: the n/2 + 1 bins of a real row of even length n from
// the length-n/2 complex FFT of its sample pairs (X[k] = E[k] + W*O[k], W = exp(-2*pi*i*k/n)),
// stored through the output kind. Block TPF threads over the bins 0 .. n/2 (grid x =
// ceil((n/2 + 1)/TPF)), grid y = rows (the drivers advance the pointers per 65535-row chunk).
// Double kernels read W from `tw` (n entries); float and half kernels form it.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/output_kind.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

GeneratedKernel gen_rsplit_kernel(int n, int tpf, Precision prec, const Backend& dialect,
                                  OutputKind kind, Precision out_prec, double eps);

}  // namespace wispen::codegen
