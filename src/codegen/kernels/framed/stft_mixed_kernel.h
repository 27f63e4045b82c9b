// The mixed-core variants of the fused STFT kernel `wispen_stft` for an n_fft that is not a
// power of two: one frame per block through the half-length FFT of the radix stages, or, for an
// odd n_fft, two frames per block as the real and imaginary parts of one length-n_fft transform,
// separated before the stores. No feature epilogue.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// One frame per block; plans with two_for_one get the frame-pair kernel.
GeneratedKernel gen_stft_mixed_kernel(const FramePlan& plan, const Backend& dialect);

// Two frames per block (odd n_fft).
GeneratedKernel gen_stft_frame_pair_kernel(const FramePlan& plan, const Backend& dialect);

}  // namespace wispen::codegen
