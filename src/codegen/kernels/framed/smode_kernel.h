// The staged output-kind kernel `wispen_smode`: rows of n/2 + 1 complex bins (a full real FFT
// already done) stored as complex, magnitude, power or dB values in the output precision.
// Block TPF threads over the bins (grid x = ceil((n/2 + 1)/TPF)), grid y = rows.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/output_kind.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

GeneratedKernel gen_smode_kernel(int n, int tpf, Precision prec, const Backend& dialect,
                                 OutputKind kind, Precision out_prec, double eps);

}  // namespace wispen::codegen
