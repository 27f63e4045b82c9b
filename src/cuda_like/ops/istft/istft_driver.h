// The inverse STFT on the GPU: the resident core, which takes device addresses and a stream,
// checks its arguments, validates the window and hop once per process (NOLA: every phase of the
// hop must keep some window energy), and enqueues either the fused route (`istft_frames` into a
// raw buffer, then `istft_normalize`) or, when the frame FFT does not fit in shared memory or
// needs Bluestein's algorithm, the FFT route of istft_fft_routes.h. The fused route adds the
// frames atomically into a zeroed accumulator, or, with the process-wide deterministic flag set,
// stores every windowed frame and sums them in frame order, so repeated runs give identical bits.
// The spectrum is read through element strides (sb, sk, st), so any layout of a
// (batch, bins, frames) or (batch, frames, bins) array is served without a copy.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace wispen {

// "istft: bins must be n_fft/2+1" unless bins == n_fft/2 + 1: the first check of the core, also
// made by the bindings before they read the window argument.
void istft_check_bins(std::int32_t bins, std::int32_t n_fft);

// The core's checks before any device call, in order: "istft: bins must be n_fft/2+1", then,
// unless (window, n_fft, hop) was verified before in this process, the window builder's errors,
// "istft: hop must be in [1, n_fft]" and "istft: window/hop combination violates NOLA" (a
// refused key is not recorded), then "istft: frames must be at least 1". The staged drivers run
// them before they size their buffers.
template <typename Real>
void istft_check_arguments(std::int32_t bins, std::int32_t frames, std::int32_t n_fft,
                           std::int32_t hop, const WindowArg& window);

// The plan the core generates its kernels from: the instance's precision, half or own storage,
// the window mode (double: always the table; float: hann 1, hamming 2, blackman 3 computed in
// the kernel, any other window a table), the deterministic flag and istft_tpf 0 (automatic).
template <typename Real>
FramePlan make_istft_plan(std::int32_t n_fft, std::int32_t hop, std::int32_t frames, bool half,
                          const WindowArg& window, bool deterministic);

// Enqueues the inverse STFT of z (complex, half pairs when `half`) into y (batch rows of L real
// samples, L by istft_output_length) on `stream` of `device` and returns without waiting.
// batch < 0 throws "istft: batch must be non-negative"; an empty result (batch 0 or L <= 0)
// enqueues nothing. hint: a launch configuration to use instead of the stored hints, or null.
template <typename Real>
void istft_core(devptr_t z, devptr_t y, std::int64_t batch, std::int32_t bins, std::int32_t frames,
                std::int64_t sb, std::int64_t sk, std::int64_t st, std::int32_t n_fft,
                std::int32_t hop, bool center, std::int64_t length, const WindowArg& window,
                bool half, std::int32_t device, stream_t stream, const ShapeHint* hint);

inline void istft_core_f64(devptr_t z, devptr_t y, std::int64_t batch, std::int32_t bins,
                           std::int32_t frames, std::int64_t sb, std::int64_t sk, std::int64_t st,
                           std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length,
                           const WindowArg& window, bool half, std::int32_t device, stream_t stream,
                           const ShapeHint* hint) {
  istft_core<double>(z, y, batch, bins, frames, sb, sk, st, n_fft, hop, center, length, window,
                     half, device, stream, hint);
}
inline void istft_core_f32(devptr_t z, devptr_t y, std::int64_t batch, std::int32_t bins,
                           std::int32_t frames, std::int64_t sb, std::int64_t sk, std::int64_t st,
                           std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length,
                           const WindowArg& window, bool half, std::int32_t device, stream_t stream,
                           const ShapeHint* hint) {
  istft_core<float>(z, y, batch, bins, frames, sb, sk, st, n_fft, hop, center, length, window, half,
                    device, stream, hint);
}

// The fused route's kernel key of both kernels (get_function adds the kernel name), e.g.
// "raw_istft_1024_256_2_2_0_0_256_8_1_0_d0".
std::string istft_fused_key(std::int32_t n_fft, std::int32_t hop, int prec, int in_prec,
                            int window_mode, bool deterministic, int istft_tpf, int device);

}  // namespace wispen
