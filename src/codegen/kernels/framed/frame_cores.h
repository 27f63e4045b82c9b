// The register-resident frame cores of the power-of-two framed kernels. Each loads one windowed,
// reflect-padded frame straight into registers and leaves the half-length transform of its
// sample pairs z[m] = x[2m] + i*x[2m+1] in the frame buffer `sh` (SHP positions), ending with a
// barrier:
// - the warp core (one frame per 32-lane warp, float or half): E = (n_fft/2)/32 elements per
//   lane, an E-point register FFT, the twiddles exp(-2*pi*i*tid*k1/(n_fft/2)), then five
//   cross-lane radix-2 stages by shuffles; lane tid stores bin j + E*brev(tid). A plan whose
//   threads per frame are not the warp width or do not divide n_fft/2 gets the generic core
//   (bit-reversed load and radix-2 passes) instead;
// - the EPT16 core: the first radix stage (R0 = the first radix of the power-of-two split) runs
//   on the loaded registers, the remaining Stockham stages in shared memory.
// Both expect the frame vocabulary of frame_scaffold.h (`tid`, `frame`, `yb`, `sh`, `NFRAMES`,
// `SIG_LEN`, `refl`, `SHP`, `win` for a window table) and write the loads inside a frame guard;
// frames at or beyond NFRAMES transform zeros (the shuffles need every lane).
#pragma once

#include "codegen/kernel_body.h"
#include "codegen/kernels/frame_plan.h"

namespace wispen::codegen {

void emit_fused_load_radix2(KernelBody& body, const FramePlan& plan);

void emit_fused_load_ept16(KernelBody& body, const FramePlan& plan);

}  // namespace wispen::codegen
