// The gradient of the inverse STFT on the GPU: given the gradient gy of the reconstructed
// signal, the gradient gz of the one-sided spectrum the inverse consumed. The inverse
// overlap-adds windowed inverse real FFTs of the frames and divides by the window-square
// envelope; its adjoint divides gy by the same envelope (`istft_adjoint_pre`, into the padded
// gradient g of out_len = (frames - 1)·hop + n_fft samples per row), cuts g into windowed frames
// scaled by 1/n_fft and transforms each frame forward, keeping the real part of bin 0 (and of
// bin n_fft/2 for even n_fft) and twice every other bin.
//
// Two routes, the same values to rounding: the fused route transforms one frame per block in
// shared memory (`istft_adjoint`); the FFT route, taken when that work area does not fit the
// device's opt-in shared memory or n_fft needs Bluestein's algorithm, gathers the frames into
// rows (`wispen_giadjgather`), runs the batched real FFT and applies the edge rule
// (`wispen_giadjstore`). Only enqueues on the caller's stream; per-call blocks go back to the
// pool of that stream.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

// Enqueues gz (batch·frames rows of n_fft/2 + 1 complex values, row (b, t) at b·frames + t)
// from gy (batch rows of `length` real samples; length <= 0 means the inverse's default output,
// (frames - 1)·hop + n_fft - 2·pad) on `stream` of `device`. Refuses, before any device work
// and in this order: half storage in the float instance ("adjoint: half gradients compute in
// f32; upcast the tensors"), a negative batch, the window and hop the inverse STFT refuses
// (window errors, "istft: hop must be in [1, n_fft]", "istft: window/hop combination violates
// NOLA", "istft: frames must be at least 1"), a length or padded length above 2147483647
// ("istft_adjoint: signal too long") and a batch above 65535 ("istft_adjoint_pre: batch exceeds
// grid.y limit"). batch 0 enqueues nothing.
template <typename Real>
void istft_adjoint_core(devptr_t gy, devptr_t gz, std::int64_t batch, std::int64_t length,
                        std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t frames,
                        const WindowArg& window, bool half, std::int32_t device, stream_t stream);

inline void istft_adjoint_core_f64(devptr_t gy, devptr_t gz, std::int64_t batch,
                                   std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                                   bool center, std::int32_t frames, const WindowArg& window,
                                   bool half, std::int32_t device, stream_t stream) {
  istft_adjoint_core<double>(gy, gz, batch, length, n_fft, hop, center, frames, window, half,
                             device, stream);
}
inline void istft_adjoint_core_f32(devptr_t gy, devptr_t gz, std::int64_t batch,
                                   std::int64_t length, std::int32_t n_fft, std::int32_t hop,
                                   bool center, std::int32_t frames, const WindowArg& window,
                                   bool half, std::int32_t device, stream_t stream) {
  istft_adjoint_core<float>(gy, gz, batch, length, n_fft, hop, center, frames, window, half, device,
                            stream);
}

// The FFT route on checked arguments (length as the kernels take it, 1 <= batch <= 65535):
// plan from default_adjoint_plan, win the window table of n_fft samples of the instance.
template <typename Real>
void istft_adjoint_fft(devptr_t gy, devptr_t gz, std::int64_t batch, std::int64_t length,
                       std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t frames,
                       const FramePlan& plan, devptr_t win, std::int32_t device, stream_t stream);

inline void istft_adjoint_fft_f64(devptr_t gy, devptr_t gz, std::int64_t batch, std::int64_t length,
                                  std::int32_t n_fft, std::int32_t hop, bool center,
                                  std::int32_t frames, const FramePlan& plan, devptr_t win,
                                  std::int32_t device, stream_t stream) {
  istft_adjoint_fft<double>(gy, gz, batch, length, n_fft, hop, center, frames, plan, win, device,
                            stream);
}
inline void istft_adjoint_fft_f32(devptr_t gy, devptr_t gz, std::int64_t batch, std::int64_t length,
                                  std::int32_t n_fft, std::int32_t hop, bool center,
                                  std::int32_t frames, const FramePlan& plan, devptr_t win,
                                  std::int32_t device, stream_t stream) {
  istft_adjoint_fft<float>(gy, gz, batch, length, n_fft, hop, center, frames, plan, win, device,
                           stream);
}

// The fused route's key of both its kernels (get_function adds the kernel name), e.g.
// "adj_istft_512_128_2_0_d0".
std::string istft_adjoint_fused_key(std::int32_t n_fft, std::int32_t hop, int prec, int window_mode,
                                    int device);

// Whether the fused route serves n_fft on a device with `shared_limit` bytes of opt-in shared
// memory per block: (n_fft + Rader scratch) complex values fit and no Bluestein is needed.
bool istft_adjoint_fused_fits(std::int32_t n_fft, std::size_t complex_bytes, int shared_limit);

}  // namespace wispen
