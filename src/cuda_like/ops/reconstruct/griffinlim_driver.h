// Griffin-Lim phase reconstruction with momentum on the GPU: a signal rebuilt from an STFT
// magnitude by alternating the inverse STFT of the magnitude with the current phase and the STFT
// of the result, keeping the phase of the new spectrum pushed away from the previous one. Per
// iteration: `wispen_gl_mul` (Zc = S·ang), the inverse STFT of Zc, the STFT of that signal
// (complex output) into Z and `wispen_gl_step` (ang = u / (|u| + tiny), u = Z − alpha·prev,
// prev = Z), all enqueued back to back on the caller's stream with no host wait; then one more
// product and the inverse STFT into the result. The work blocks are taken once per call and the
// kernels fetched once before the loop.
//
// Planes are laid out (batch, frames, bins) contiguously: S holds one real per value, ang the
// complex phase factors interleaved. The iteration works on Lfull = (frames − 1)·hop + n_fft −
// 2·pad samples per row (pad = n_fft/2 when centred, else 0), a length whose STFT has exactly
// `frames` frames again.
#pragma once

#include <cstdint>

#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

// The core's checks before any device call, in order (std::invalid_argument): "griffinlim:
// batch must be non-negative", "griffinlim: bins must be n_fft/2+1", "istft: hop must be in
// [1, n_fft]" for a hop below 1, the STFT frame count of Lfull (its "stft: ..." texts), then
// "griffinlim: this frame count does not round-trip", then the inverse STFT's window, hop and
// NOLA checks. The staged binding runs them before it sizes its result.
template <typename Real>
void griffinlim_check_arguments(std::int64_t batch, std::int32_t frames, std::int32_t bins,
                                std::int32_t n_fft, std::int32_t hop, bool center,
                                const WindowArg& window);

// Enqueues n_iter iterations (none when n_iter <= 0) and the final inverse STFT on `stream` of
// `device`: s (batch·frames·bins reals), ang (as many complex values, the initial phase on entry
// and the last phase estimate on return), y (batch rows of istft_output_length(frames, n_fft,
// hop, center, length) reals). batch 0 enqueues nothing. Errors of the nested STFT and inverse
// STFT cores pass through unchanged; the work blocks go back to the pool on every exit.
template <typename Real>
void griffinlim_core(devptr_t s, devptr_t ang, devptr_t y, std::int64_t batch, std::int32_t frames,
                     std::int32_t bins, std::int32_t n_fft, std::int32_t hop, bool center,
                     std::int32_t n_iter, double momentum, std::int64_t length,
                     const WindowArg& window, std::int32_t device, stream_t stream);

inline void griffinlim_core_f64(devptr_t s, devptr_t ang, devptr_t y, std::int64_t batch,
                                std::int32_t frames, std::int32_t bins, std::int32_t n_fft,
                                std::int32_t hop, bool center, std::int32_t n_iter, double momentum,
                                std::int64_t length, const WindowArg& window, std::int32_t device,
                                stream_t stream) {
  griffinlim_core<double>(s, ang, y, batch, frames, bins, n_fft, hop, center, n_iter, momentum,
                          length, window, device, stream);
}
inline void griffinlim_core_f32(devptr_t s, devptr_t ang, devptr_t y, std::int64_t batch,
                                std::int32_t frames, std::int32_t bins, std::int32_t n_fft,
                                std::int32_t hop, bool center, std::int32_t n_iter, double momentum,
                                std::int64_t length, const WindowArg& window, std::int32_t device,
                                stream_t stream) {
  griffinlim_core<float>(s, ang, y, batch, frames, bins, n_fft, hop, center, n_iter, momentum,
                         length, window, device, stream);
}

}  // namespace wispen
