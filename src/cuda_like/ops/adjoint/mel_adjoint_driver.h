// The gradient of the mel spectrogram (STFT, magnitude to a power, filter bank, optionally dB)
// with respect to its signal on the GPU. The signal is read again to recompute the spectrum;
// everything is enqueued on the caller's device and stream, nothing waits.
//
// The fused route runs one block per (frame, batch row) that recomputes the frame's spectrum,
// applies the chain rule through the bands and inverts the transform into the padded-domain
// gradient, then the reflect fold onto the signal. When that kernel's shared memory does not fit
// the device, or the length needs Bluestein's transform, the staged route runs: the framed STFT
// of the signal, a coefficient kernel per (row, band), a pack kernel per (row, bin) and the STFT
// adjoint's finishing stage. The deterministic flag selects the padded-domain layout as for the
// STFT adjoint.
//
// The incoming gradient g(b, m, t) sits at g[b·stride_batch + m·stride_bin + t·stride_frame]
// (strides in elements); the signal x and the result gx are contiguous rows of `length`.
#pragma once

#include <cstdint>
#include <string_view>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/mel/filterbank_tables.h"
#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

// Argument errors (std::invalid_argument) come before any device call: half requested (float
// instance), a bank whose shape is not (n_mels, n_fft/2 + 1), a power other than 1 and 2, the
// frame-count texts of the forward ("mel: ..."), a negative batch, frames outside [1, the
// forward's frame count], a dB eps that is not finite. Batch 0 enqueues nothing. A bank with a
// bin in three or more bands is refused once its tables are built (the kernels read at most two
// bands per bin).
template <typename Real>
void mel_adjoint_core(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch, std::int32_t n_mels,
                      std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                      std::int64_t stride_frame, const FilterBankView& fb, std::int32_t n_fft,
                      std::int32_t hop, bool center, std::int64_t length, double power,
                      std::string_view output, double eps, const WindowArg& window, bool half,
                      std::int32_t device, stream_t stream);

// The staged route for a checked call. plan: the adjoint plan with pad, n_mels, power,
// output_kind and eps set; win: the window table; tables: the bank's device form.
template <typename Real>
void mel_adjoint_coef(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch, std::int32_t n_mels,
                      std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                      std::int64_t stride_frame, const FramePlan& plan, std::int64_t length,
                      bool center, devptr_t win, const MelFilterbankTables& tables,
                      std::int32_t device, stream_t stream);

inline void mel_adjoint_core_f64(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch,
                                 std::int32_t n_mels, std::int32_t frames, std::int64_t sb,
                                 std::int64_t sk, std::int64_t st, const FilterBankView& fb,
                                 std::int32_t n_fft, std::int32_t hop, bool center,
                                 std::int64_t length, double power, std::string_view output,
                                 double eps, const WindowArg& window, bool half,
                                 std::int32_t device, stream_t stream) {
  mel_adjoint_core<double>(g, x, gx, batch, n_mels, frames, sb, sk, st, fb, n_fft, hop, center,
                           length, power, output, eps, window, half, device, stream);
}
inline void mel_adjoint_core_f32(devptr_t g, devptr_t x, devptr_t gx, std::int64_t batch,
                                 std::int32_t n_mels, std::int32_t frames, std::int64_t sb,
                                 std::int64_t sk, std::int64_t st, const FilterBankView& fb,
                                 std::int32_t n_fft, std::int32_t hop, bool center,
                                 std::int64_t length, double power, std::string_view output,
                                 double eps, const WindowArg& window, bool half,
                                 std::int32_t device, stream_t stream) {
  mel_adjoint_core<float>(g, x, gx, batch, n_mels, frames, sb, sk, st, fb, n_fft, hop, center,
                          length, power, output, eps, window, half, device, stream);
}

}  // namespace wispen
