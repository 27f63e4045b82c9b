/*
 * Takes the gradient from spectra to signal in three launches on one stream: an in-place transform
 * of z, a windowing kernel that writes real rows into a pooled block, and a crop kernel that folds
 * those rows onto gx. Each launch reads what the one before it wrote, so they have to be enqueued
 * in this order on the same stream. Both kernels are fetched under a key made of n_fft, hop and
 * precision.
 */
#include "cuda_like/ops/adjoint/stft_adjoint_finish.h"

#include <stdexcept>
#include <string>

#include "codegen/kernels/gradient/gradient_kernels.h"
#include "common/checks.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/kernel_keys.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Threads per block. The windowing source is generated with this number and must be launched with
// it; the crop launch uses it as block size and as the divisor of its grid.
constexpr int kFinishBlock = 256;
// The platform's limit for the y dimension of a grid, which carries the batch in both launches
// below.
constexpr std::int64_t kFinishMaxGridY = 65535;

template <typename Real>
constexpr Precision kFinishPrec = sizeof(Real) == 8 ? Precision::kDouble : Precision::kFloat;

}  // namespace

template <typename Real>
void stft_adjoint_crop(devptr_t z, devptr_t gx, std::int64_t batch, std::int64_t length,
                       std::int32_t frames, const FramePlan& plan, bool center, devptr_t win,
                       std::int32_t device, stream_t stream) {
  // Leaves before the device is touched, so no launch ever sees an empty y dimension.
  if (batch == 0) return;
  const device_handle_t dev = ensure_device(device);
  const int n = plan.n_fft;
  const std::string pieces = key_parts3(n, plan.hop, static_cast<int>(kFinishPrec<Real>));
  // The crop launch below has the same grid.y; one check covers both.
  check_arg<std::runtime_error>(batch <= kFinishMaxGridY,
                                "wispen_gwreal: batch exceeds grid.y limit");
  // One transform per (batch row, frame); the product is formed in 64 bits because batch already
  // is.
  const std::int64_t rows = batch * frames;
  fft_c2c_enqueue<Real>(z, z, static_cast<std::uint64_t>(rows), n, false, false, device, stream,
                        nullptr, false);

  const kernel_function_t gwreal = get_function(
      "cgwreal_" + pieces, dev,
      [n] {
        return codegen::gen_gwreal_kernel(n, kFinishBlock, kFinishPrec<Real>, kernel_dialect())
            .source;
      },
      "wispen_gwreal");
  // Real values only, n_fft per row: 2 signals of 100 frames at n_fft 512 in float take 200 · 512
  // · 4 = 409600 bytes.
  DeviceBuffer fr(device_acquire(static_cast<std::size_t>(rows) * n * sizeof(Real), stream),
                  stream);
  {
    devptr_t src = z, dst = fr.p, w = win;
    std::int32_t nf = frames;
    void* args[] = {&src, &dst, &w, &nf};
    launch_kernel(gwreal, static_cast<std::uint32_t>(frames), static_cast<std::uint32_t>(batch),
                  kFinishBlock, 0, args, "wispen_gwreal", stream);
  }

  // The frames stay apart in fr: the crop gathers them in frame order.
  FramePlan per_frame = plan;
  // Set on a copy, so the per-frame layout holds whatever the caller's plan says. The flag is the
  // same on each call and therefore needs no place in the crop's key.
  per_frame.deterministic = true;
  const kernel_function_t crop = get_function(
      "cgcrop_" + pieces, dev,
      [&per_frame] {
        return codegen::gen_stft_adjoint_crop_kernel(per_frame, kernel_dialect()).source;
      },
      "stft_adjoint_crop");
  devptr_t src = fr.p, out = gx;
  auto L = static_cast<std::int32_t>(length);
  std::int32_t pad = center ? n / 2 : 0;
  std::int32_t nf = frames;
  // Length of the line the overlapping frames span: 5 frames with hop 128 and n_fft 512 give 4 ·
  // 128 + 512 = 1024. The cast comes before the product, which could otherwise overflow 32 bits.
  std::int64_t out_len = static_cast<std::int64_t>(frames - 1) * plan.hop + n;
  void* args[] = {&src, &out, &L, &pad, &nf, &out_len};
  // Rounded up to whole blocks: a length of 1000 gives 1255 / 256 = 4 blocks, or 1024 threads.
  launch_kernel(crop, static_cast<std::uint32_t>((length + kFinishBlock - 1) / kFinishBlock),
                static_cast<std::uint32_t>(batch), kFinishBlock, 0, args, "stft_adjoint_crop",
                stream);
}

template void stft_adjoint_crop<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                        std::int32_t, const FramePlan&, bool, devptr_t,
                                        std::int32_t, stream_t);
template void stft_adjoint_crop<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                       const FramePlan&, bool, devptr_t, std::int32_t, stream_t);

}  // namespace wispen
