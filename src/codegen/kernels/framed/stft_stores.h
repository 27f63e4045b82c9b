// The stores and headers the fused STFT kernels share: the plain-spectrum stores of one frame in
// every output kind, the separation of two real frames transformed together, the header of the
// mixed-core variants, the parameter list and the launch contract.
//
// Output layout: bin k of frame f of row b at out[(b*NFRAMES + f)*NB + k]. The contract's grid x
// covers the frames (rows_per_block = frames per block: F for the power-of-two cores, 1 for the
// mixed core, 2 for the frame pair); grid y is the number of signal rows.
#pragma once

#include <functional>
#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// out[ob + k] = the output kind's value of (re, im).
void emit_store_output_bin(KernelBody& body, const FramePlan& plan, const std::string& k,
                           const std::string& re, const std::string& im);

// Bin n_fft/2 with imaginary part 0, stored by thread 0 of the frame.
void emit_store_nyquist_bin(KernelBody& body, const FramePlan& plan, const std::string& re);

// The plain spectrum of the frame whose half-length transform is in `buf`, for frames below
// NFRAMES.
void emit_guarded_spectrum_store(KernelBody& body, const FramePlan& plan, const std::string& buf);

// Bins 0 .. NB-1 of the two frames whose samples are the real and imaginary parts of the
// length-L transform in `buf`: axr/axi (frame fA) and bxr/bxi (frame fB), then the callback.
void emit_frame_pair_store_loop(KernelBody& body, const FramePlan& plan, const std::string& buf,
                                int L, const std::function<void(const std::string&)>& per_bin);

// The stores of both frames of a pair, each guarded by its frame count.
void emit_frame_pair_store_guard(KernelBody& body, const FramePlan& plan, const std::string& k);

// Preamble, defines and head of the mixed-core kernels (no bit reversal, no F, no TWN).
std::string emit_stft_kernel_header(const FramePlan& plan, const Backend& dialect);

// The head of "wispen_stft" for a plan (feature and contrast parameters where the plan has
// them), launch bounds `threads`.
std::string stft_kernel_head(const FramePlan& plan, const Backend& dialect, unsigned threads);

// The launch contract of a plan's kernel with `threads` per block and `frames` per block.
LaunchContract stft_launch_contract(const FramePlan& plan, const Backend& dialect, unsigned threads,
                                    unsigned frames);

// EPS as the kernels define it: the default six-significant-digit format.
std::string eps_text(double eps);

}  // namespace wispen::codegen
