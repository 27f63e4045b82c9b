// The frame feature kernels: frame RMS of a signal, onset strength of a frame-major spectrogram
// and tonnetz of a chromagram, with their gradients. The two forward reductions (RMS, onset)
// take one block of exactly 256 threads per output value and 256 compute scalars of dynamic
// shared memory; every other kernel maps one thread to one output row or sample. Forward
// kernels store in `storage` and compute in `compute`; a gradient kernel works in one precision.
// The texts hard-code the 256-thread block, so the launch contract's block is not a choice.
#pragma once

#include <string>

#include "codegen/backend.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

inline constexpr unsigned kFrameFeatureBlock = 256;

// wispen_rms(x, out, length, frames, frame_length, hop, pad): grid x = batch·frames.
GeneratedKernel gen_rms_kernel(Precision compute, Precision storage, const Backend& backend);
// wispen_rms_adj(x, rms, gy, gx, length, frames, frame_length, hop, pad): grid x =
// ceil(length / 256), grid y = batch.
GeneratedKernel gen_rms_adj_kernel(Precision precision, const Backend& backend);
// wispen_onset(m, out, frames, bins): grid x = batch·frames.
GeneratedKernel gen_onset_kernel(Precision compute, Precision storage, const Backend& backend);
// wispen_onset_adj(m, gy, gm, frames, bins): grid x = batch·frames, no shared memory.
GeneratedKernel gen_onset_adj_kernel(Precision precision, const Backend& backend);
// wispen_tonnetz(c, out, rows): grid x = ceil(rows / 256).
GeneratedKernel gen_tonnetz_kernel(Precision compute, Precision storage, const Backend& backend);
// wispen_tonnetz_adj(c, gy, gc, rows): grid x = ceil(rows / 256).
GeneratedKernel gen_tonnetz_adj_kernel(Precision precision, const Backend& backend);

// The device function `wispen_tonnetz_basis(int d, int p)` returning `type`: the 6 × 12
// tonal-centroid coefficients as a nested switch of literal constants.
std::string emit_tonnetz_basis_function(const std::string& type, const Backend& backend);

}  // namespace wispen::codegen
