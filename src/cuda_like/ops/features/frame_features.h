// Frame RMS, onset strength and tonnetz on device buffers, and their gradients: each call is the
// whole host side of its operation (no plan, no table, no allocation, no copy). It validates,
// makes the device current, looks the kernel up under "<prefix><prec>" and enqueues one launch
// per call on the caller's stream.
//
// prec 2 runs double kernels; prec 0 stores half and computes in float (forward only: the
// gradients refuse it before any device work, "<op> adjoint requires widened f32 tensors");
// every other prec runs float kernels.
//
// Layouts: RMS x (batch, length) → (batch, frames); onset m frame-major (batch, frames, bins)
// → (batch, frames); tonnetz c (rows, 12) → (rows, 6). Gradients take and give buffers of the
// shapes they differentiate.
//
// Refused before any device work (std::invalid_argument): negative sizes ("<op>: sizes must be
// non-negative"); RMS framing with frame_length, hop or frames below 1 ("rms: invalid framing
// attributes", "rms adjoint: …" for the gradient), and signals too short to frame or reflect
// ("rms: input is too short for framing"): centred with length <= frame_length / 2, uncentred
// shorter than frame_length, frames reaching past the end of a one-sample signal, and, for the
// gradient, frames folding back past the first sample (their images would be dropped). Grids
// beyond the device's grid x limit raise std::runtime_error "<kernel>: grid exceeds grid.x
// limit"; batch over 65535 in the RMS gradient "wispen_rms_adj: batch exceeds grid.y limit".
// Zero sizes return without a launch.
#pragma once

#include <cstdint>

#include "gpu_backend.h"

namespace wispen {

// The RMS framing refusals above (forward texts, or the gradient's with `adjoint`); the staged
// form runs them before it selects a device.
void check_rms_framing(std::int64_t batch, std::int64_t length, std::int64_t frames,
                       std::int32_t frame_length, std::int32_t hop, bool center, bool adjoint);

// The onset plane refusals (op names the function in the texts): negative sizes, and frames
// without bins, whose mean over no bins would be 0/0 (the CPU targets refuse such planes too).
void check_onset_plane(std::int64_t batch, std::int64_t frames, std::int64_t bins, const char* op);

void rms_resident(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                  std::int64_t frames, std::int32_t frame_length, std::int32_t hop, bool center,
                  std::int32_t prec, std::int32_t device, stream_t stream);
void rms_adjoint_resident(devptr_t x, devptr_t rms, devptr_t gy, devptr_t gx, std::int64_t batch,
                          std::int64_t length, std::int64_t frames, std::int32_t frame_length,
                          std::int32_t hop, bool center, std::int32_t prec, std::int32_t device,
                          stream_t stream);
void onset_strength_resident(devptr_t m, devptr_t out, std::int64_t batch, std::int64_t frames,
                             std::int64_t bins, std::int32_t prec, std::int32_t device,
                             stream_t stream);
void onset_strength_adjoint_resident(devptr_t m, devptr_t gy, devptr_t gm, std::int64_t batch,
                                     std::int64_t frames, std::int64_t bins, std::int32_t prec,
                                     std::int32_t device, stream_t stream);
void tonnetz_resident(devptr_t c, devptr_t out, std::int64_t rows, std::int32_t prec,
                      std::int32_t device, stream_t stream);
void tonnetz_adjoint_resident(devptr_t c, devptr_t gy, devptr_t gc, std::int64_t rows,
                              std::int32_t prec, std::int32_t device, stream_t stream);

}  // namespace wispen
