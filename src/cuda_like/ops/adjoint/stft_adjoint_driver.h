// The gradient of the STFT with respect to its signal on the GPU, in two variants: the plain
// adjoint, whose incoming gradient is complex (one value per batch row, bin and frame), and the
// adjoint through a real output kind ("magnitude", "power", "db"), which reads the signal again
// to apply the chain rule. Both enqueue on the caller's device and stream and never wait.
//
// The fused route runs one block per (frame, batch row) that inverts the frame's transform in
// shared memory into the padded-domain gradient, then the reflect fold onto the signal. When
// the fused kernel's shared memory does not fit the device, or the length needs Bluestein's
// transform, the FFT route runs instead: a pack kernel, the batched complex FFT, a windowing
// kernel and the fold. The process-wide deterministic flag selects the padded-domain layout:
// an overlap-add line filled by atomic additions, or per-frame rows summed in frame order.
//
// The incoming gradient g(b, k, t) sits at g[b·stride_batch + k·stride_bin + t·stride_frame]
// (strides in elements); the signal x and the result gx are contiguous rows of `length`.
#pragma once

#include <cstdint>
#include <string_view>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

// Argument errors (std::invalid_argument) come before any device call: half requested (float
// instance), bins other than n_fft/2 + 1, the frame-count texts of the forward ("stft: ..."), a
// negative batch, frames outside [1, the forward's frame count]; batch 0 enqueues nothing.
template <typename Real>
void stft_adjoint_core(devptr_t g, devptr_t gx, std::int64_t batch, std::int32_t bins,
                       std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                       std::int64_t stride_frame, std::int32_t n_fft, std::int32_t hop, bool center,
                       std::int64_t length, const WindowArg& window, bool half, std::int32_t device,
                       stream_t stream);

// The same through an output kind; refuses any output text but "magnitude", "power" and "db",
// and a dB eps that is not finite.
template <typename Real>
void stft_adjoint_mode_core(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch,
                            std::int32_t bins, std::int32_t frames, std::int64_t stride_batch,
                            std::int64_t stride_bin, std::int64_t stride_frame, std::int32_t n_fft,
                            std::int32_t hop, bool center, std::int64_t length,
                            std::string_view output, double eps, const WindowArg& window, bool half,
                            std::int32_t device, stream_t stream);

// The FFT route of both variants for a checked call: mode 0 is the plain adjoint (x unread),
// modes 1 to 3 the output kinds. plan: the adjoint plan with pad set.
template <typename Real>
void stft_adjoint_pack(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch, std::int32_t frames,
                       std::int64_t stride_batch, std::int64_t stride_bin,
                       std::int64_t stride_frame, const FramePlan& plan, bool center,
                       std::int64_t length, int mode, double eps, devptr_t win, std::int32_t device,
                       stream_t stream);

inline void stft_adjoint_core_f64(devptr_t g, devptr_t gx, std::int64_t batch, std::int32_t bins,
                                  std::int32_t frames, std::int64_t sb, std::int64_t sk,
                                  std::int64_t st, std::int32_t n_fft, std::int32_t hop,
                                  bool center, std::int64_t length, const WindowArg& window,
                                  bool half, std::int32_t device, stream_t stream) {
  stft_adjoint_core<double>(g, gx, batch, bins, frames, sb, sk, st, n_fft, hop, center, length,
                            window, half, device, stream);
}
inline void stft_adjoint_core_f32(devptr_t g, devptr_t gx, std::int64_t batch, std::int32_t bins,
                                  std::int32_t frames, std::int64_t sb, std::int64_t sk,
                                  std::int64_t st, std::int32_t n_fft, std::int32_t hop,
                                  bool center, std::int64_t length, const WindowArg& window,
                                  bool half, std::int32_t device, stream_t stream) {
  stft_adjoint_core<float>(g, gx, batch, bins, frames, sb, sk, st, n_fft, hop, center, length,
                           window, half, device, stream);
}
inline void stft_adjoint_mode_core_f64(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch,
                                       std::int32_t bins, std::int32_t frames, std::int64_t sb,
                                       std::int64_t sk, std::int64_t st, std::int32_t n_fft,
                                       std::int32_t hop, bool center, std::int64_t length,
                                       std::string_view output, double eps, const WindowArg& window,
                                       bool half, std::int32_t device, stream_t stream) {
  stft_adjoint_mode_core<double>(g, x, gx, batch, bins, frames, sb, sk, st, n_fft, hop, center,
                                 length, output, eps, window, half, device, stream);
}
inline void stft_adjoint_mode_core_f32(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch,
                                       std::int32_t bins, std::int32_t frames, std::int64_t sb,
                                       std::int64_t sk, std::int64_t st, std::int32_t n_fft,
                                       std::int32_t hop, bool center, std::int64_t length,
                                       std::string_view output, double eps, const WindowArg& window,
                                       bool half, std::int32_t device, stream_t stream) {
  stft_adjoint_mode_core<float>(g, x, gx, batch, bins, frames, sb, sk, st, n_fft, hop, center,
                                length, output, eps, window, half, device, stream);
}

}  // namespace wispen
