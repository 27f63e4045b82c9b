// The pieces the fused mel kernels `wispen_mel` share: the per-bin reduction of a spectrum bin
// to its power or magnitude in shared memory, the Nyquist bin, the band loop that sums each mel
// band's sparse filter weights times its bins and stores the band as magnitude, power or dB, the
// header of the mixed-core variants, the parameter list and the launch contract.
//
// Filter bank as the kernels read it: band m covers bins lo .. lo + len - 1 with lo = fb_lo[m],
// off = fb_off[m], len = fb_off[m+1] - off, weights fb_w[off] .. fb_w[off + len - 1] (storage
// precision of the signal). Output: band m of frame f of row b at mel[(b*NFRAMES + f)*NMELS + m].
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/kernel_contract.h"

namespace wispen::codegen {

// The type of the bin values, band sums and cepstral sums of a mel kernel: float for half
// kernels (a half power or band sum overflows at 65504, reached by a full-scale sine at
// n_fft 1024), else the compute precision's type.
std::string mel_value_type(const Backend& dialect, Precision prec);

// "{ V xr = re, xi = im; dest = |x| or |x|^2; }" by the plan's power.
void emit_mel_power_expr(KernelBody& body, const FramePlan& plan, const std::string& re,
                         const std::string& im, const std::string& dest);

// The real Nyquist bin n_fft/2 into powb, by thread 0 of the frame.
void emit_mel_edge_bin(KernelBody& body, const FramePlan& plan, const std::string& value);

// Bin callback of the real split: bin k into powb[k].
void emit_powb_store(KernelBody& body, const FramePlan& plan, const std::string& k,
                     const std::string& re, const std::string& im);

// Bin callback of the frame-pair loop: bin k of frame A into powA[k], of frame B into powB[k].
void emit_powab_store(KernelBody& body, const FramePlan& plan, const std::string& k);

// One band's sum over its weights and its store: into band_array[m] (no conversion) when a band
// array is named, else into mel[out_base + m] in the output precision.
void emit_mel_row(KernelBody& body, const FramePlan& plan, const std::string& m,
                  const std::string& pow_array, const std::string& out_base,
                  const std::string& band_array);

// The bands m = tid, tid + TPF, ... below NMELS.
void emit_mel_row_loop(KernelBody& body, const FramePlan& plan, const std::string& pow_array,
                       const std::string& out_base, const std::string& band_array);

// Parameters 1 to 9 of `wispen_mel`: y, mel, tw, win, fb_lo, fb_off, fb_w, NFRAMES, SIG_LEN.
void add_mel_kernel_params(KernelDef& def, const std::string& t, const std::string& tin,
                           const std::string& tout);

// The definition of a mixed-core `wispen_mel` head: parameters 1 to 9, `sh_all` of `cplx`.
KernelDef mel_mixed_def(const FramePlan& plan, const Backend& dialect);

// Include, complex prelude, reflect macros, NB, NMELS, TPF, EPS, SHP and the head of the
// mixed-core kernels.
std::string emit_mel_kernel_header(const FramePlan& plan, const Backend& dialect);

// The launch contract of a mel kernel written from `def`: `threads` per block, `frames` per
// block, `shared_bytes` of dynamic shared memory.
LaunchContract mel_launch_contract(const KernelDef& def, unsigned threads, unsigned frames,
                                   int shared_bytes);

}  // namespace wispen::codegen
