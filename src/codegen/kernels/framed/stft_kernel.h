// The fused STFT kernel `wispen_stft`: every frame of every row loaded straight from the signal
// (reflect-padded, windowed), transformed as a half-length complex FFT by the plan's core and
// split into its n_fft/2 + 1 bins in the plan's output kind, in one launch. Mixed-core plans get
// the mixed variants (stft_mixed_kernel.h); four-step plans are refused (the drivers route them
// to the staged path).
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// The text and launch contract of the plan's kernel; a plan with feature >= 0 (power-of-two
// cores) ends in the spectral-feature epilogue instead of the spectrum store. Throws
// std::invalid_argument for a four-step core.
GeneratedKernel gen_stft_kernel(const FramePlan& plan, const Backend& dialect);

}  // namespace wispen::codegen
