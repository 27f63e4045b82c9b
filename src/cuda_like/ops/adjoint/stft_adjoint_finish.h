// The finishing stage of the staged gradient routes (STFT, STFT through an output kind, mel):
// rows of conjugated half-spectrum gradients, one per (batch row, frame), are transformed by a
// forward complex FFT in place, windowed into per-frame real rows, and folded back onto the
// signal through the reflect padding. Everything is enqueued on the caller's stream; the
// per-frame rows come from the device pool and go back to it in stream order.
#pragma once

#include <cstdint>

#include "codegen/kernels/frame_plan.h"
#include "gpu_backend.h"

namespace wispen {

// z: batch·frames rows of plan.n_fft complex values (overwritten); gx: batch rows of `length`
// samples, written in full. `win` is the window table of n_fft samples. Refuses a batch above
// 65535 ("wispen_gwreal: batch exceeds grid.y limit") before anything is enqueued.
template <typename Real>
void stft_adjoint_crop(devptr_t z, devptr_t gx, std::int64_t batch, std::int64_t length,
                       std::int32_t frames, const FramePlan& plan, bool center, devptr_t win,
                       std::int32_t device, stream_t stream);

inline void stft_adjoint_crop_f64(devptr_t z, devptr_t gx, std::int64_t batch, std::int64_t length,
                                  std::int32_t frames, const FramePlan& plan, bool center,
                                  devptr_t win, std::int32_t device, stream_t stream) {
  stft_adjoint_crop<double>(z, gx, batch, length, frames, plan, center, win, device, stream);
}
inline void stft_adjoint_crop_f32(devptr_t z, devptr_t gx, std::int64_t batch, std::int64_t length,
                                  std::int32_t frames, const FramePlan& plan, bool center,
                                  devptr_t win, std::int32_t device, stream_t stream) {
  stft_adjoint_crop<float>(z, gx, batch, length, frames, plan, center, win, device, stream);
}

}  // namespace wispen
