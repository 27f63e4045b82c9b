// The frame pieces the gradient (adjoint) kernels of the STFT, its output kinds and the mel
// spectrogram embed: the full-length forward transform of one reflect-padded, windowed frame in
// shared memory with the copy of its non-negative bins, and the windowed overlap-add of a frame
// held in a shared buffer into the signal gradient.
//
// Names the embedding kernel provides: `tid`, `frame`, `batch` (emit_frame_thread_indices),
// `TPF`, `HOP`, `SIG_LEN`, `NF`, `PAD`, `refl`, `SHP`, `yb` (the forward input row), `bufA`
// (shared complex buffer of n_fft + padding elements), `Xs` (shared complex array of at least
// n_fft/2 + 1 elements), `graw` (the gradient, element type of the compute precision) and, when
// the plan is not deterministic, `out_len` (length of a padded output row).
//
// Gradient layouts: deterministic plans write raw frames, frame f of row b at
// graw[(b*NF + f)*n_fft + j], each element by one thread (a later kernel sums the frames in
// order); other plans add into the padded signal gradient at graw[b*out_len + f*HOP + j] with
// atomic additions.
#pragma once

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"

namespace wispen::codegen {

// Body of the frame load: bufA[SHP(j)] = the windowed sample j of the frame, imaginary part 0.
void emit_bufa_reflect_load(KernelBody& body, const FramePlan& plan, const std::string& j);

// The load over the n_fft samples, a barrier, the forward n_fft-point transform of bufA by the
// radix stages, the copy of bins 0 .. n_fft/2 into Xs and a barrier; returns the buffer that
// holds the transform.
std::string emit_frame_fft_block(KernelBody& body, const FramePlan& plan, const RadixList& radices,
                                 int tpf);

// Body of the overlap-add loop: sample v of the frame in `buf` times the window into graw.
void emit_graw_store(KernelBody& body, const FramePlan& plan, const std::string& buf,
                     const std::string& v);

// The frame's output offset `ob` and the overlap-add loop over its n_fft samples (loop
// variable `v`) of the real parts held in `buf`.
void emit_frame_output_offset(KernelBody& body, const FramePlan& plan, const std::string& buf,
                              const std::string& v);

}  // namespace wispen::codegen
