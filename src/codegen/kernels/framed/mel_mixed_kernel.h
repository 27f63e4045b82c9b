// The fused mel kernel `wispen_mel` for an n_fft that is not a power of two (core mixed): one
// frame per block of TPF threads through the half-length FFT of the radix stages, the bins into
// the power array `powb` after the FFT work area in `sh_all`, then the bands. Odd n_fft plans
// (two_for_one) get the frame-pair kernel (mel_frame_pair_kernel.h). No cepstra epilogue.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// Text and launch contract (shared bytes: the plan's mel bytes of the mixed core).
GeneratedKernel gen_mel_mixed_kernel(const FramePlan& plan, const Backend& dialect);

}  // namespace wispen::codegen
