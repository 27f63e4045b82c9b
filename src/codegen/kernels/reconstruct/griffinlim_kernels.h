// The element-wise kernels of the Griffin-Lim phase reconstruction. `wispen_gl_mul` combines the
// magnitudes with the current phase factors into the spectrogram handed to the inverse STFT,
// Zc[i] = S[i]·ang[i]; `wispen_gl_step` is the momentum step that turns the latest
// re-analysis Z into new unit phases, u = Z − alpha·prev, ang = u / (|u| + tiny), prev = Z (in
// place: each thread reads its own prev value before overwriting it). Complex planes are
// interleaved (value i at scalar positions 2i and 2i + 1), the magnitude plane holds one real per
// complex value. One thread per complex value in blocks of exactly 256 threads, grid x =
// ceil(total / 256), no shared memory, no launch bounds. Each generator lives in a file of its
// own and returns its text with the launch contract; `prec` is float or double (storage and
// arithmetic), and the key is the family prefix and the precision code.
#pragma once

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// Threads of every Griffin-Lim block.
inline constexpr unsigned kGriffinLimBlock = 256;

// wispen_gl_mul(S, ang, Zc, total). Key "gl_mul_<prec>".
GeneratedKernel gen_gl_mul_kernel(Precision prec, const Backend& backend);

// wispen_gl_step(Z, prev, ang, alpha, tiny, total). Key "gl_step_<prec>".
GeneratedKernel gen_gl_step_kernel(Precision prec, const Backend& backend);

}  // namespace wispen::codegen
