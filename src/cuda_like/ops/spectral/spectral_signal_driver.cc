/*
 * Computes a per-frame spectral statistic directly from the signal by turning an STFT frame plan
 * into a fused kernel and launching it once over frames and batch rows. The plan is built first,
 * then adjusted for precision, statistic and window, and then shrunk until a block fits the
 * device's shared memory. The kernel key and the launch sizes are taken from the adjusted plan, so
 * those steps must stay in this order. A false return means nothing was launched, whereas bad
 * arguments throw.
 */
#include "cuda_like/ops/spectral/spectral_signal_driver.h"

#include <stdexcept>
#include <string>

#include "codegen/kernels/framed/stft_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/pow2.h"
#include "cuda_like/routes.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

int element_bytes(Precision prec) {
  return prec == Precision::kHalf ? 2 : (prec == Precision::kFloat ? 4 : 8);
}

}  // namespace

template <typename Real>
bool spectral_signal_core(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                          std::int32_t n_fft, std::int32_t hop, bool center, std::int32_t stat,
                          double fstep, double p, double amin, double roll, const WindowArg& window,
                          std::int32_t device, stream_t stream) {
  constexpr bool kDouble = sizeof(Real) == 8;
  constexpr Precision prec = kDouble ? Precision::kDouble : Precision::kFloat;
  check_arg<std::invalid_argument>(stat >= 0 && stat <= 3, "spectral: stat must be in [0,3]");
  check_arg<std::invalid_argument>(batch >= 0, "spectral: batch must be non-negative");
  // Tested before the frame count, so an unsupported n_fft declines even where the length would be
  // refused.
  if (!is_pow2(n_fft)) return false;
  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int32_t frames = padded_frame_count(length, n_fft, hop, pad, "stft");
  // The batch runs along grid y: checked on its 64-bit value, never a truncated one.
  if (batch > kMaxGridY) throw std::runtime_error("wispen_stft: batch exceeds grid.y limit");
  const device_handle_t dev = ensure_device(device);
  // The narrowing of length relies on padded_frame_count above having refused signals past 32
  // bits.
  FramePlan plan = make_stft_frame_plan(prec, n_fft, hop, pad, static_cast<int>(length), frames, 1,
                                        1e-10, dev, ShapeHint{});
  if (plan.core == FrameCore::kFourStep) return false;
  plan.in_prec = plan.out_prec = prec;
  plan.feature = stat;
  plan.window_mode = kDouble ? 0 : float_window_mode(window);
  const int cap = max_shared_per_block(dev);
  const int eb = element_bytes(plan.prec);
  // Packs as many frames into a block as fit. Each needs (n_fft/2 + 2·tpf + 1)·eb bytes beside the
  // FFT's own memory: for n_fft = 2048, tpf = 64 and float that is (1024 + 128 + 1)·4 = 4612. The
  // loop stops at one frame even if that is still too large; the check below decides that case.
  while (plan.fpb > 1 &&
         plan.fft_smem_bytes() + plan.fpb * (n_fft / 2 + 2 * plan.tpf + 1) * eb > cap) {
    --plan.fpb;
  }
  if (plan.block_smem_bytes() > cap) return false;
  // Comes after the declining checks, so an empty batch still returns false for a plan this route
  // cannot serve.
  if (batch == 0) return true;
  devptr_t win, tw;
  if constexpr (kDouble) {
    win = window_table_f64(window, n_fft);
    tw = split_twiddle_table_f64(n_fft);
  } else {
    win = window_table_f32(window, n_fft);
    tw = split_twiddle_table_f32(n_fft);
  }
  // Built after the loop because fpb shapes the generated source; a key made earlier could fetch a
  // kernel for another block size.
  const std::string key =
      "spectral_stft_" + key_parts4(n_fft, hop, stat, static_cast<int>(prec)) + "_" +
      key_parts6(plan.window_mode, pad, plan.fpb, plan.ept, plan.tpf, static_cast<int>(plan.core)) +
      "_d" + std::to_string(device);
  const kernel_function_t fn = get_function(
      key, dev, [&plan] { return codegen::gen_stft_kernel(plan, kernel_dialect()).source; },
      "wispen_stft");
  auto nframes = static_cast<std::int32_t>(frames);
  auto sig_len = static_cast<std::int32_t>(length);
  Real tf = static_cast<Real>(fstep), tp = static_cast<Real>(p), ta = static_cast<Real>(amin),
       tr = static_cast<Real>(roll);
  void* args[] = {&x, &out, &tw, &win, &nframes, &sig_len, &tf, &tp, &ta, &tr};
  // In this mode a block takes two frames whatever fpb says. For 101 frames that gives (101 + 1) /
  // 2 = 51 blocks; otherwise fpb = 4 gives (101 + 3) / 4 = 26. Both round up so that the last
  // frames are covered.
  const bool frame_pair = plan.core == FrameCore::kMixed && plan.two_for_one;
  const std::int32_t grid_x =
      frame_pair ? (plan.n_frames + 1) / 2 : (plan.n_frames + plan.fpb - 1) / plan.fpb;
  // Frames run along grid x and batch rows along y; the earlier limit check keeps the cast of
  // batch exact.
  static_cast<void>(launch_kernel(
      fn, static_cast<std::uint32_t>(grid_x), static_cast<std::uint32_t>(batch),
      static_cast<std::uint32_t>(plan.tpf * plan.fpb),
      static_cast<std::uint32_t>(plan.block_smem_bytes()), args, "wispen_stft", stream));
  return true;
}

template bool spectral_signal_core<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                           std::int32_t, std::int32_t, bool, std::int32_t, double,
                                           double, double, double, const WindowArg&, std::int32_t,
                                           stream_t);
template bool spectral_signal_core<float>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                          std::int32_t, std::int32_t, bool, std::int32_t, double,
                                          double, double, double, const WindowArg&, std::int32_t,
                                          stream_t);

}  // namespace wispen
