// The fused cepstra route: one launch of the mel kernel with its cepstra epilogue, which frames,
// windows and transforms each frame, sums its power spectrum into mel bands, takes
// 10·log10(band + eps) and multiplies the bands by the DCT table (lifter included), writing only
// the n_out coefficients of each frame; no mel block in device memory. It serves small problems
// without a clamp: a power-of-two n_fft of at least 2 whose frame FFT needs no four steps, at
// most 24 frames (of all signals together) per multiprocessor, and a block that fits the
// device's opt-in shared memory. Everything else takes the two-stage route of cepstra_driver.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/mel/filterbank_tables.h"
#include "cuda_like/ops/window_tables.h"
#include "gpu_backend.h"

namespace wispen {

// Frames of all signals together that one multiprocessor serves on the fused route.
inline constexpr std::int64_t kCepstraFusedFramesPerMultiprocessor = 24;

// The dynamic shared bytes of a fused launch: eb·(tw + fpb·(h + p + 1)) + fpb·(eb/2)·(n_mels +
// h + 1) with h = n_fft/2, p = h >> shp_shift (0 without padding), tw = h + h/2 staged twiddles
// (0 when not staged or read from global memory) and eb the complex element bytes (16 double,
// 8 float): twiddles, frame buffers, then each frame's bin powers and mel bands.
int cepstra_mel_smem_bytes(const FramePlan& plan, int eb, std::int32_t n_mels);

// The fused route's plan of a call on device handle `dev`, or nothing when the route does not
// apply (n_fft not a power of two or below 2, more frames than the multiprocessors serve, a
// four-step frame FFT, or more shared memory than the device allows even for one frame per
// block). `scalar_loads`: the signal address allows no paired float loads.
template <typename Real>
std::optional<FramePlan> cepstra_fused_plan(std::int64_t batch, std::int64_t length,
                                            std::int32_t n_fft, std::int32_t hop, bool center,
                                            std::int32_t n_mels, std::int32_t n_out, double eps,
                                            const WindowArg& window, bool scalar_loads,
                                            device_handle_t dev);

// The kernel cache key of a fused plan on `device`: "raw_cepf_" with the sizes, window mode and
// launch shape, the device, eps and lifter; "_g" follows when the twiddles are read from global
// memory and "_u" for scalar loads, so that one key always names one text.
std::string cepstra_fused_key(const FramePlan& plan, std::int32_t device, double lifter);

// The text of the fused kernel of a plan (the mel kernel with its cepstra epilogue).
std::string cepstra_fused_source(const FramePlan& plan);

// Runs the fused route and returns true, or returns false having enqueued nothing when it does
// not apply. The caller has checked the arguments (cepstra_checked_frames) and passes batch >= 1.
template <typename Real>
bool cepstra_mel_stage(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                       const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop, bool center,
                       std::int32_t n_out, double lifter, double eps, const WindowArg& window,
                       std::int32_t device, stream_t stream);

inline bool cepstra_mel_stage_f64(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                                  const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop,
                                  bool center, std::int32_t n_out, double lifter, double eps,
                                  const WindowArg& window, std::int32_t device, stream_t stream) {
  return cepstra_mel_stage<double>(x, out, batch, length, fb, n_fft, hop, center, n_out, lifter,
                                   eps, window, device, stream);
}
inline bool cepstra_mel_stage_f32(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                                  const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop,
                                  bool center, std::int32_t n_out, double lifter, double eps,
                                  const WindowArg& window, std::int32_t device, stream_t stream) {
  return cepstra_mel_stage<float>(x, out, batch, length, fb, n_fft, hop, center, n_out, lifter, eps,
                                  window, device, stream);
}

}  // namespace wispen
