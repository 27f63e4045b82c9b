// Cooley-Tukey pass emitters of the framed-spectrum kernels: the whole forward power-of-two
// radix-2 FFT of one frame held in shared memory as a sequence of passes (each thread takes a
// small group of points into registers, runs several radix-2 stages on them, writes them back;
// a barrier after each pass), and a complete radix-2 FFT over register variables with every
// twiddle folded into a constant at generation time. Both are forward (twiddle sign -).
//
// The passes are decimation in time: the frame must lie in `sh` in bit-reversed order of its
// log2 L index bits (L = n_fft / 2), and `sh` holds the spectrum in natural order afterwards.
// The enclosing kernel defines `sh` (the frame's shared points), `tid` (0 .. TPF-1), `TPF`,
// `SHP`, and `cplx` with its helpers.
#pragma once

#include <string>
#include <vector>

#include "codegen/kernel_body.h"
#include "codegen/kernels/frame_plan.h"

namespace wispen::codegen {

// All passes of the frame FFT: the stages grouped by FramePlan::ct_pass_groups (no pass, and no
// barrier, when L = 1).
void emit_ct_passes(KernelBody& body, const FramePlan& plan);

// One pass over the stages a .. a+b-1: 2^b points per thread per iteration, 2^a apart.
void emit_ct_pass(KernelBody& body, const FramePlan& plan, int a, int b);

// A radix-2 FFT over the R register variables named in regs (natural order in and out; R a
// power of two, 0 writes nothing); regs receives the names holding the output points.
void emit_radix2_butterflies(KernelBody& body, std::vector<std::string>& regs, int R);

}  // namespace wispen::codegen
