// The STFT on the GPU: B rows of T samples into B * frames rows of n_fft/2 + 1 bins in the output
// kind (bin k of frame f of row b at out[(b*frames + f)*(n_fft/2 + 1) + k]), enqueued on the
// caller's device and stream. Normally one launch of the fused kernel `wispen_stft`; frames whose
// FFT does not fit a block run the framed routes. Every shape served on the fused route is kept
// in the process-wide launch cache, so a repeated call is one lookup and one launch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tune.h"
#include "gpu_backend.h"

namespace wispen {

// One STFT call's arguments, as the core and its planning helpers read them.
struct StftCall {
  std::int64_t batch = 0;
  std::int64_t length = 0;  // samples per row
  std::int32_t n_fft = 0;
  std::int32_t hop = 0;
  bool center = false;
  std::string_view output;  // "magnitude", "power", "db"; any other text means complex
  double eps = 0.0;
  bool half = false;  // half-precision storage of y and out (float instance)
  bool pair = false;  // paired-half kernels requested (float instance)
  std::int32_t device = 0;
};

// The fused route's plan of a call on device handle `dev` under `hint` (the route choice of the
// core, also what tests compile): the finished frame plan with its storage precision, window
// mode and load flag. `scalar_loads`: the signal address allows no paired loads.
template <typename Real>
FramePlan stft_plan(const StftCall& call, const WindowArg& window, bool scalar_loads,
                    device_handle_t dev, const ShapeHint& hint);

// The kernel cache key of a fused plan on `device`.
std::string stft_kernel_key(const FramePlan& plan, std::int32_t device);

// The launch-cache key of a call: sizes, flags, window tag, T, the dB eps and the shape epoch.
template <typename Real>
std::uint64_t stft_launch_key(const StftCall& call, const WindowArg& window, bool scalar_loads);

// Enqueues the transform. Argument errors (std::invalid_argument, texts beginning "stft: ")
// come before any device call. batch 0 enqueues nothing. hint: an explicit launch
// configuration, neither read from nor written to the launch cache.
template <typename Real>
void stft_core(devptr_t y, devptr_t out, std::int64_t B, std::int64_t T, std::int32_t n_fft,
               std::int32_t hop, bool center, std::string_view output, double eps,
               const WindowArg& window, bool half, std::int32_t device, stream_t stream,
               const ShapeHint* hint, bool pair);

inline void stft_core_f64(devptr_t y, devptr_t out, std::int64_t B, std::int64_t T,
                          std::int32_t n_fft, std::int32_t hop, bool center,
                          std::string_view output, double eps, const WindowArg& window, bool half,
                          std::int32_t device, stream_t stream, const ShapeHint* hint, bool pair) {
  stft_core<double>(y, out, B, T, n_fft, hop, center, output, eps, window, half, device, stream,
                    hint, pair);
}
inline void stft_core_f32(devptr_t y, devptr_t out, std::int64_t B, std::int64_t T,
                          std::int32_t n_fft, std::int32_t hop, bool center,
                          std::string_view output, double eps, const WindowArg& window, bool half,
                          std::int32_t device, stream_t stream, const ShapeHint* hint, bool pair) {
  stft_core<float>(y, out, B, T, n_fft, hop, center, output, eps, window, half, device, stream,
                   hint, pair);
}

// The window table of n_fft half-precision values (the float samples rounded), for the
// paired-half fused kernels, which read their window in half precision. Keyed and named like
// the other window tables, with element size 2.
devptr_t window_table_f16(const WindowArg& arg, std::int32_t n_fft);

}  // namespace wispen
