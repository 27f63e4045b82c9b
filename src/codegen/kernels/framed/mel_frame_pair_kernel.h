// The fused mel kernel `wispen_mel` for an odd n_fft: two frames per block of TPF threads, fA =
// 2*fpair in the real and fB = 2*fpair + 1 in the imaginary parts of one length-n_fft complex
// FFT, separated bin by bin into the power arrays powA and powB (NB = (n_fft + 1)/2 bins each,
// no Nyquist bin) after the FFT work area in `sh_all`; then the bands of each frame below
// NFRAMES.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// Text and launch contract (shared bytes: the plan's mel bytes of the mixed core).
GeneratedKernel gen_mel_frame_pair_kernel(const FramePlan& plan, const Backend& dialect);

}  // namespace wispen::codegen
