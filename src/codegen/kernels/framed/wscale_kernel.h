// The staged window kernel `wispen_wscale` of the inverse STFT's FFT route: every inverse frame
// of the frame buffer multiplied in place by the synthesis window,
// frames[(bb*NF + t)*n + j] *= win[j]. One block of TPF threads per frame: grid x = NF exactly
// (the kernel has no frame bound), grid y = batch rows (at most 65535).
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

GeneratedKernel gen_wscale_kernel(int n, int tpf, Precision prec, const Backend& dialect);

}  // namespace wispen::codegen
