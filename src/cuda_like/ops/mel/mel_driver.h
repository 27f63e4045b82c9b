// The mel spectrogram on the GPU: B rows of T samples into B * frames rows of n_mels bands
// (band m of frame f of row b at out[(b*frames + f)*n_mels + m]), enqueued on the caller's device
// and stream. Normally one launch of the fused kernel `wispen_mel`; frames whose kernel does not
// fit a block (or whose FFT needs four steps) take the framed routes. One rule on every route:
// power 1 sums magnitudes, power 2 powers (any other power is refused); the bands are the plain
// sums of the weighted bin values for "complex", "magnitude", "power" and any other text, and
// 10*log10(sum + eps) for "db". Every served shape is kept in the driver's launch cache, whose
// hits are confirmed against the whole filter bank, so a repeated call is one lookup, one bank
// comparison and one launch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/mel/filterbank_tables.h"
#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace wispen {

// One mel call's arguments, as the core and its planning helpers read them.
struct MelCall {
  std::int64_t batch = 0;
  std::int64_t length = 0;  // samples per row
  FilterBankView fb;        // (n_mels, n_fft/2 + 1)
  std::int32_t n_fft = 0;
  std::int32_t hop = 0;
  bool center = false;
  double power = 2.0;       // 1 or 2
  std::string_view output;  // "db" gives 10*log10(sum + eps), anything else the sums
  double eps = 0.0;
  bool half = false;  // half-precision storage of x, out and the fused kernel's weights (float)
  bool pair = false;  // paired-half kernels requested (float instance, power-of-two n_fft)
  std::int32_t device = 0;
};

// The output code the kernels receive: 3 for "db", else 2 (plain band sums).
std::int32_t mel_kernel_kind(std::string_view output);

// The fused route's plan of a call on device handle `dev` under `hint`, with its storage
// precision, window mode and load flag; also what tests compile. `scalar_loads`: the signal
// address allows no paired loads.
template <typename Real>
FramePlan mel_plan(const MelCall& call, const WindowArg& window, bool scalar_loads,
                   device_handle_t dev, const ShapeHint& hint);

// The kernel cache key of a fused plan on `device`.
std::string mel_kernel_key(const FramePlan& plan, std::int32_t device);

// The text of the fused kernel of a plan: the mixed-core generator for an n_fft that is not a
// power of two, else the power-of-two one.
std::string mel_kernel_source(const FramePlan& plan);

// Whether a call's plan runs on the framed routes on a device with `max_shared` bytes per block.
bool mel_takes_framed_route(const FramePlan& plan, int max_shared);

// The frame count of a call, after the argument checks mel_core makes before any device call, in
// its order: the bank width, the power, the batch, the frame count, a finite eps for "db" (the
// tuner runs them before its candidate loop).
std::int32_t mel_checked_frames(const FilterBankView& fb, std::int64_t batch, std::int64_t length,
                                std::int32_t n_fft, std::int32_t hop, bool center, double power,
                                std::string_view output, double eps);

// Enqueues the mel spectrogram. Argument errors (std::invalid_argument, texts beginning
// "mel: ") come before any device call. batch 0 enqueues nothing. hint: an explicit launch
// configuration, neither read from nor written to the launch cache.
template <typename Real>
void mel_core(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
              const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop, bool center,
              double power, std::string_view output, double eps, const WindowArg& window, bool half,
              std::int32_t device, stream_t stream, const ShapeHint* hint, bool pair);

inline void mel_core_f64(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                         const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop,
                         bool center, double power, std::string_view output, double eps,
                         const WindowArg& window, bool half, std::int32_t device, stream_t stream,
                         const ShapeHint* hint, bool pair) {
  mel_core<double>(x, out, batch, length, fb, n_fft, hop, center, power, output, eps, window, half,
                   device, stream, hint, pair);
}
inline void mel_core_f32(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                         const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop,
                         bool center, double power, std::string_view output, double eps,
                         const WindowArg& window, bool half, std::int32_t device, stream_t stream,
                         const ShapeHint* hint, bool pair) {
  mel_core<float>(x, out, batch, length, fb, n_fft, hop, center, power, output, eps, window, half,
                  device, stream, hint, pair);
}

}  // namespace wispen
