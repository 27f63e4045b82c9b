#include "cuda_like/ops/reconstruct/griffinlim_driver.h"

#include <cstddef>
#include <stdexcept>

#include "codegen/kernels/reconstruct/griffinlim_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/fixed_kernel.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/istft/istft_driver.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Source position of the fill of the previous spectrogram, as its error message names it.
constexpr int kFillLine = 34;
// The forward STFT's dB floor: unused by complex output, passed as every caller does.
constexpr double kStftEps = 1e-10;
// Added to |u| in the step so that u = 0 gives phase 0 instead of a division by zero.
constexpr double kTiny = 1e-16;

// One thread per complex value in blocks of 256; grid.y is 1, so no grid.y test applies.
void launch_elementwise(kernel_function_t fn, std::int64_t plane, void** args, const char* name,
                        stream_t stream) {
  const auto blocks =
      static_cast<std::uint32_t>((plane + codegen::kGriffinLimBlock - 1) /
                                 static_cast<std::int64_t>(codegen::kGriffinLimBlock));
  static_cast<void>(launch_kernel(fn, blocks, 1, codegen::kGriffinLimBlock, 0, args, name, stream));
}

std::int32_t reflect_pad(std::int32_t n_fft, bool center) {
  return center ? n_fft / 2 : 0;
}

// The samples per row the iteration works with: (frames − 1)·hop + n_fft − 2·pad.
std::int64_t work_length(std::int32_t frames, std::int32_t n_fft, std::int32_t hop, bool center) {
  return (static_cast<std::int64_t>(frames) - 1) * hop + n_fft - 2 * reflect_pad(n_fft, center);
}

}  // namespace

template <typename Real>
void griffinlim_check_arguments(std::int64_t batch, std::int32_t frames, std::int32_t bins,
                                std::int32_t n_fft, std::int32_t hop, bool center,
                                const WindowArg& window) {
  check_arg<std::invalid_argument>(batch >= 0, "griffinlim: batch must be non-negative");
  check_arg<std::invalid_argument>(bins == n_fft / 2 + 1, "griffinlim: bins must be n_fft/2+1");
  // Before any frame arithmetic: the work length divides by the hop.
  check_arg<std::invalid_argument>(hop >= 1, "istft: hop must be in [1, n_fft]");
  const std::int32_t counted = padded_frame_count(work_length(frames, n_fft, hop, center), n_fft,
                                                  hop, reflect_pad(n_fft, center), "stft");
  check_arg<std::invalid_argument>(counted == frames,
                                   "griffinlim: this frame count does not round-trip");
  // The inverse STFT's own checks (window, hop above n_fft, NOLA), so that a refused window
  // fails before the first fill or launch rather than inside the first iteration.
  istft_check_arguments<Real>(bins, frames, n_fft, hop, window);
}

template <typename Real>
void griffinlim_core(devptr_t s, devptr_t ang, devptr_t y, std::int64_t batch, std::int32_t frames,
                     std::int32_t bins, std::int32_t n_fft, std::int32_t hop, bool center,
                     std::int32_t n_iter, double momentum, std::int64_t length,
                     const WindowArg& window, std::int32_t device, stream_t stream) {
  griffinlim_check_arguments<Real>(batch, frames, bins, n_fft, hop, center, window);
  const device_handle_t dev = ensure_device(device);
  if (batch == 0) return;
  const kernel_function_t mul_fn = fetch_fixed_kernel<Real, &codegen::gen_gl_mul_kernel>(dev);
  const kernel_function_t step_fn = fetch_fixed_kernel<Real, &codegen::gen_gl_step_kernel>(dev);

  const std::int64_t plane = batch * frames * bins;
  const std::int64_t Lfull = work_length(frames, n_fft, hop, center);
  const std::size_t plane_bytes = static_cast<std::size_t>(plane) * 2 * sizeof(Real);
  const DeviceBuffer dZc(device_acquire(plane_bytes, stream), stream);
  const DeviceBuffer dZ(device_acquire(plane_bytes, stream), stream);
  const DeviceBuffer dprev(device_acquire(plane_bytes, stream), stream);
  // The whole plane of complex values: the first step reads every one of them.
  check_gpu_result(memsetD8Async(dprev.p, 0, plane_bytes, stream), kReconstructSource, kFillLine,
                   "memsetD8Async(dprev.p, 0, plane * 2 * sizeof(T), (stream_t)stream)", nullptr);
  const DeviceBuffer dytmp(
      device_acquire(static_cast<std::size_t>(batch * Lfull) * sizeof(Real), stream), stream);

  const auto alpha = static_cast<Real>(momentum / (1.0 + momentum));
  const auto tiny = static_cast<Real>(kTiny);
  devptr_t sp = s, ap = ang, zc = dZc.p, z = dZ.p, prev = dprev.p;
  std::int64_t total = plane;
  Real a = alpha, t = tiny;
  void* mul_args[] = {&sp, &ap, &zc, &total};
  void* step_args[] = {&z, &prev, &ap, &a, &t, &total};
  const std::int64_t sb = static_cast<std::int64_t>(frames) * bins;
  for (std::int32_t it = 0; it < n_iter; ++it) {
    launch_elementwise(mul_fn, plane, mul_args, "wispen_gl_mul", stream);
    istft_core<Real>(dZc.p, dytmp.p, batch, bins, frames, sb, 1, bins, n_fft, hop, center, -1,
                     window, false, device, stream, nullptr);
    stft_core<Real>(dytmp.p, dZ.p, batch, Lfull, n_fft, hop, center, "complex", kStftEps, window,
                    false, device, stream, nullptr, false);
    launch_elementwise(step_fn, plane, step_args, "wispen_gl_step", stream);
  }
  launch_elementwise(mul_fn, plane, mul_args, "wispen_gl_mul", stream);
  istft_core<Real>(dZc.p, y, batch, bins, frames, sb, 1, bins, n_fft, hop, center,
                   length > 0 ? length : -1, window, false, device, stream, nullptr);
}

template void griffinlim_check_arguments<double>(std::int64_t, std::int32_t, std::int32_t,
                                                 std::int32_t, std::int32_t, bool,
                                                 const WindowArg&);
template void griffinlim_check_arguments<float>(std::int64_t, std::int32_t, std::int32_t,
                                                std::int32_t, std::int32_t, bool, const WindowArg&);
template void griffinlim_core<double>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int32_t,
                                      std::int32_t, std::int32_t, std::int32_t, bool, std::int32_t,
                                      double, std::int64_t, const WindowArg&, std::int32_t,
                                      stream_t);
template void griffinlim_core<float>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int32_t,
                                     std::int32_t, std::int32_t, std::int32_t, bool, std::int32_t,
                                     double, std::int64_t, const WindowArg&, std::int32_t,
                                     stream_t);

}  // namespace wispen
