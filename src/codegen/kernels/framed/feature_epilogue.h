// The spectral-feature tail of the fused STFT kernel: instead of storing the bins, each frame's
// magnitude spectrum is reduced in shared memory to its centroid, bandwidth, flatness or
// rolloff (one value per frame at out[batch*NFRAMES + frame]) or to its contrast (one value per
// band at out[(batch*NFRAMES + frame)*n_bands + band]), and only those values are written.
// Frame slot f_local owns T values behind the FFT area of `sh_all`: the NB magnitudes `mag`,
// then two TPF-value reduction rows (features 0 to 3) or the contrast sort buffer `vals`.
// Parameters read: `fstep`, `pp`, `amin`, `roll` (T), and for contrast the band edges `bt` and
// the per-band counts `bq` (validated by the contrast drivers).
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/frame_plan.h"

namespace wispen::codegen {

// log, exp, pow, sqrt in the double forms (dbl) or the dialect's float forms.
std::string emit_log_expr(bool dbl, const Backend& dialect, const std::string& x);
std::string emit_exp_expr(bool dbl, const Backend& dialect, const std::string& x);
std::string emit_pow_expr(bool dbl, const Backend& dialect, const std::string& x,
                          const std::string& y);
std::string emit_sqrt_expr(bool dbl, const Backend& dialect, const std::string& x);

// The epilogue of one frame whose half-length transform is in `buf` (synchronised).
void emit_spectral_feature_epilogue(KernelBody& body, const FramePlan& plan,
                                    const std::string& buf);

}  // namespace wispen::codegen
