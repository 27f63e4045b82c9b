// The fused mel kernel `wispen_mel` for a power-of-two n_fft: F frames of TPF threads per block,
// each frame loaded straight from the signal (reflect-padded, windowed), transformed by the
// plan's core (warp, ept16, or the bit-reversed load and Cooley-Tukey passes) and split into its
// bins as in the fused STFT kernel; then, in shared memory, every bin reduced to its power or
// magnitude and every mel band summed from its sparse filter weights and stored as magnitude,
// power or dB, in one launch that writes only bands. With n_cep > 0 the cepstra epilogue follows
// the bands and the kernel writes NCEP coefficients per frame instead (parameter D).
//
// Shared memory ("smem"): TWN staged twiddles and F frame buffers of S = n_fft/2 +
// (shp_shift ? (n_fft/2) >> shp_shift : 0) + 1 complex values (`sh_all`), then F power arrays of
// NB values (`pow_all`), then, with cepstra, F band arrays of NMELS values. Frames at or beyond
// NFRAMES in the last block store nothing but reach every barrier. The generator never refuses
// a plan: routing four-step or oversized plans elsewhere is the drivers' job.
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// What follows the FFT of one frame whose half-length transform lies in `buf`: the bins into
// powb, a barrier, then the bands into mel (or into bandb, a barrier, and the coefficients).
void emit_mel_epilogue(KernelBody& body, const FramePlan& plan, const std::string& buf);

// Text and launch contract; the contract's shared bytes are the plan's mel bytes plus, with
// cepstra, F*NMELS values of the compute precision.
GeneratedKernel gen_mel_kernel(const FramePlan& plan, const Backend& dialect);

}  // namespace wispen::codegen
