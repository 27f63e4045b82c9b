// The pieces every per-frame kernel (fused STFT, mel, inverse STFT, staged frames, and the
// gradient and constant-Q frame kernels) is written from: the preamble (precision include,
// complex prelude, the bit reversal `brev`), the reflect-padding macros, the index lines, the
// twiddle staging, the frame loads (bit-reversed for the power-of-two cores, natural order and
// frame pairs for the mixed core), the mixed-core prologues, the squared-window envelope loop of
// the inverse transforms, and the real split that turns the half-length complex FFT of a frame
// into its n_fft/2 + 1 bins.
//
// Names the text defines or expects: kernel parameters `y`, `tw`, `win`, `SIG_LEN`, `NFRAMES`
// (`NF` in the one-frame-per-block kernels); macros `PAD`, `refl`, `TPF`, `F`, `TWN`, `SHP`;
// the dynamic shared array `sh_all` of `cplx`; locals `tid`, `frame`, `batch`, `f_local`, `yb`,
// `sh` (power-of-two frame buffer), `bufA` (mixed-core buffer), `twsh` (the staged twiddles).
// Frame f starts at padded position f*hop, i.e. at sample f*hop - pad of its row.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"

namespace wispen::codegen {

// The fp16 include when the compute, input or output precision is half, else the compute
// precision's include.
std::string emit_plan_precision_include(const FramePlan& plan, const Backend& dialect);

// "#define PAD pad" and `refl(pos)`: a padded position to the sample of the unpadded row,
// mirrored around samples 0 and SIG_LEN - 1 without repeating the edge sample.
std::string emit_reflect_macros(int pad);

// Include, complex prelude, `brev` (the low log2(n_fft/2) bits reversed; 0 for n_fft/2 <= 1,
// without a shift by the full width), the reflect macros.
std::string emit_stft_preamble(const FramePlan& plan, const Backend& dialect);

// `tid`, `frame`, `batch` of a one-frame-per-block kernel and the early return past NF.
void emit_frame_thread_indices(KernelBody& body);

// `f_local`, `tid`, `frame`, `batch` of a kernel with F frames of TPF threads per block; no
// early return (every thread reaches the barriers).
void emit_frame_in_block_indices(KernelBody& body);

// Nothing (twiddles formed in the kernel), `twsh` on the global table, or `twsh` on a copy of
// the TWN table entries at the front of `sh_all` (no barrier: the core's next barrier orders it).
void emit_twiddle_staging(KernelBody& body, const FramePlan& plan);

// Whether the frame loads of a plan take the two-sample vector path for interior frames.
bool frame_vector_path(const FramePlan& plan, const Backend& dialect);

// The windowed frame into `sh` as the n_fft/2 complex pairs at bit-reversed positions, then a
// barrier. Frames at or beyond NFRAMES store zeros.
void emit_pow2_frame_load(KernelBody& body, const FramePlan& plan);

// The windowed frame into `bufA` as L complex pairs in natural order (no barrier).
void emit_frame_load_loop(KernelBody& body, const FramePlan& plan, int L);

// Frames fA and fB into the real and imaginary parts of `bufA`, L samples each (no barrier).
void emit_frame_pair_load_loop(KernelBody& body, const FramePlan& plan, int L);

// Mixed core, one frame per block: tables, indices, `bufA`, `yb`, the load, a barrier and the
// in-place FFT of length L; returns the buffer holding the spectrum.
std::string emit_frame_block_prologue(KernelBody& body, const FramePlan& plan, int L,
                                      const RadixList& radices);

// The same for a frame pair (odd n_fft, L = n_fft) with `fpair`, `fA`, `fB`.
std::string emit_frame_pair_block_prologue(KernelBody& body, const FramePlan& plan, int L,
                                           const RadixList& radices);

// The loop over frames t0 .. t1 summing the squared window at sample p into `env`; the callback
// writes its lines inside the loop (frame t, offset j, factor w).
void emit_istft_window_envelope(KernelBody& body, const FramePlan& plan,
                                const std::function<void()>& per_frame = {});

// Stores of one bin: (bin index text, real part text, imaginary part text).
using BinStore = std::function<void(const std::string&, const std::string&, const std::string&)>;
// Store of the Nyquist bin: (real part text).
using NyquistStore = std::function<void(const std::string&)>;

// Lines of bin k of the real split of the half-length transform in `buf` (the twiddle from
// `twr`, a registered table or computed), then the bin store.
void emit_real_split_bin(KernelBody& body, const FramePlan& plan, const std::string& buf,
                         const BinStore& store);

// Bins 0 .. n_fft/2 - 1 of the real split over the frame's threads, then the Nyquist bin.
void emit_rfft_post_twiddle_loop(KernelBody& body, const FramePlan& plan, const std::string& buf,
                                 const BinStore& store, const NyquistStore& nyquist);

}  // namespace wispen::codegen
