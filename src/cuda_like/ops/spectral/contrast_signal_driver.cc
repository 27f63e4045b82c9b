/*
 * Computes spectral contrast straight from a signal with one fused STFT kernel, so that no
 * spectrum is stored in between. The launch function plans the STFT, adds the contrast stage to
 * the plan, lowers the frames per block until the shared memory fits, and then fetches and
 * launches the kernel. A false result means the shape cannot run this way and nothing was
 * enqueued, which leaves the caller to take another route; invalid arguments throw instead.
 * `contrast_signal` is the entry for host band tables and ends in the same launch function.
 */
#include "cuda_like/ops/spectral/contrast_signal_driver.h"

#include <stdexcept>
#include <string>

#include "codegen/kernels/framed/stft_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/spectral/contrast_driver.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/pow2.h"
#include "cuda_like/routes.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Bytes of one real value; anything other than half or float counts as double.
int element_bytes(Precision prec) {
  return prec == Precision::kHalf ? 2 : (prec == Precision::kFloat ? 4 : 8);
}

}  // namespace

// Takes edges and counts already on the device and does not check them. `width` must be the block
// width of that same table, because it sizes the sort space of each frame.
template <typename Real>
bool contrast_signal_launch(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                            std::int32_t n_fft, std::int32_t hop, bool center, devptr_t edges,
                            devptr_t counts, std::int32_t n_bands, std::int32_t width, double amin,
                            bool linear, const WindowArg& window, std::int32_t device,
                            stream_t stream) {
  constexpr bool kDouble = sizeof(Real) == 8;
  constexpr Precision prec = kDouble ? Precision::kDouble : Precision::kFloat;
  check_arg<std::invalid_argument>(batch >= 0, "contrast: batch must be non-negative");
  // This comes before the frame count, so for other sizes the caller gets false, not an error
  // about length or hop.
  if (!is_pow2(n_fft)) return false;
  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int32_t frames = padded_frame_count(length, n_fft, hop, pad, "stft");
  // The batch runs along grid y: checked on its 64-bit value, never a truncated one.
  if (batch > kMaxGridY) throw std::runtime_error("wispen_stft: batch exceeds grid.y limit");
  const device_handle_t dev = ensure_device(device);
  FramePlan plan = make_stft_frame_plan(prec, n_fft, hop, pad, static_cast<int>(length), frames, 1,
                                        1e-10, dev, ShapeHint{});
  // A four-step FFT does not run inside a single block, so there is no place to attach the
  // contrast stage to it.
  if (plan.core == FrameCore::kFourStep) return false;
  // Signal and result are stored in the computing precision; this route has no half storage.
  plan.in_prec = plan.out_prec = prec;
  plan.feature = 4;
  // The band count and sort width become part of the plan and so of the generated kernel, which is
  // why both appear in the key below.
  plan.n_bands = n_bands;
  plan.contrast_scratch = width;
  plan.window_mode = kDouble ? 0 : float_window_mode(window);
  const int cap = max_shared_per_block(dev);
  const int eb = element_bytes(plan.prec);
  // Besides its FFT space, every frame needs n_fft/2 + 1 magnitudes and `width` sort slots. For
  // n_fft = 1024, width 512 and float that is (512 + 512 + 1) * 4 = 4100 bytes, or 16400 for 4
  // frames per block. Fewer frames per block mean more blocks, not a different result.
  while (plan.fpb > 1 && plan.fft_smem_bytes() + plan.fpb * (n_fft / 2 + width + 1) * eb > cap) {
    --plan.fpb;
  }
  // The loop stops at one frame per block even if that is still too much, so the final size is
  // tested again before anything is fetched.
  if (plan.block_smem_bytes() > cap) return false;
  // Placed after the route tests, so an empty batch gets the same false as a full one for a shape
  // that does not fit. True here means there is nothing left to do.
  if (batch == 0 || n_bands == 0) return true;
  devptr_t win, tw;
  if constexpr (kDouble) {
    win = window_table_f64(window, n_fft);
    tw = split_twiddle_table_f64(n_fft);
  } else {
    win = window_table_f32(window, n_fft);
    tw = split_twiddle_table_f32(n_fft);
  }
  // Built after the loop above, since the key must name the final frames per block. The floor, the
  // linear switch, the frame count and the signal length are launch arguments, so calls that
  // differ only in these share a kernel.
  const std::string key =
      "contrast_stft_" + key_parts5(n_fft, hop, n_bands, width, static_cast<int>(prec)) + "_" +
      key_parts6(plan.window_mode, pad, plan.fpb, plan.ept, plan.tpf, static_cast<int>(plan.core)) +
      "_d" + std::to_string(device);
  const kernel_function_t fn = get_function(
      key, dev, [&plan] { return codegen::gen_stft_kernel(plan, kernel_dialect()).source; },
      "wispen_stft");
  auto nframes = static_cast<std::int32_t>(frames);
  auto sig_len = static_cast<std::int32_t>(length);
  // The epilogue reads `roll` as the linear switch; fstep and pp are unused.
  Real tf = 0, tp = 0, ta = static_cast<Real>(amin), tr = linear ? 1 : 0;
  // The array stores addresses, so each value needs a variable that lives until the launch; the
  // order is the kernel's parameter order.
  void* args[] = {&x, &out, &tw, &win, &edges, &counts, &nframes, &sig_len, &tf, &tp, &ta, &tr};
  const bool frame_pair = plan.core == FrameCore::kMixed && plan.two_for_one;
  // Both forms round up so that a last, partly filled block is launched: 7 frames give 4 blocks
  // when frames are transformed in pairs, and 2 blocks at 4 frames per block.
  const std::int32_t grid_x =
      frame_pair ? (plan.n_frames + 1) / 2 : (plan.n_frames + plan.fpb - 1) / plan.fpb;
  // Grid x runs over the blocks of frames and grid y over the signals of the batch; a block has
  // `tpf` threads for each of its frames.
  static_cast<void>(launch_kernel(
      fn, static_cast<std::uint32_t>(grid_x), static_cast<std::uint32_t>(batch),
      static_cast<std::uint32_t>(plan.tpf * plan.fpb),
      static_cast<std::uint32_t>(plan.block_smem_bytes()), args, "wispen_stft", stream));
  return true;
}

// The table is checked first, so a bad one throws for any n_fft, even one that would return false.
// The bins number n_fft/2 + 1, so for n_fft = 1024 the last edge may be at most 513.
template <typename Real>
bool contrast_signal(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                     std::int32_t n_fft, std::int32_t hop, bool center, const std::int32_t* bt,
                     const std::int32_t* bq, std::int32_t n_bands, double amin, bool linear,
                     const WindowArg& window, std::int32_t device, stream_t stream) {
  check_contrast_bands(bt, bq, n_bands, static_cast<std::int64_t>(n_fft) / 2 + 1);
  // Tested here as well as in the launch function, so that an unsuitable size returns before the
  // device is set up or a table uploaded.
  if (!is_pow2(n_fft)) return false;
  // The table fetch below works on the thread's current device, so this must precede it.
  static_cast<void>(ensure_device(device));
  const ContrastBandTable t =
      contrast_device_bands(bt, bq, n_bands, static_cast<std::int64_t>(n_fft) / 2 + 1);
  return contrast_signal_launch<Real>(x, out, batch, length, n_fft, hop, center, t.edges, t.counts,
                                      n_bands, t.width, amin, linear, window, device, stream);
}

// Only these double and float instances can be linked from other sources, as the template bodies
// are in this file.
template bool contrast_signal_launch<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                             std::int32_t, std::int32_t, bool, devptr_t, devptr_t,
                                             std::int32_t, std::int32_t, double, bool,
                                             const WindowArg&, std::int32_t, stream_t);
template bool contrast_signal_launch<float>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                            std::int32_t, std::int32_t, bool, devptr_t, devptr_t,
                                            std::int32_t, std::int32_t, double, bool,
                                            const WindowArg&, std::int32_t, stream_t);
template bool contrast_signal<double>(devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                      std::int32_t, bool, const std::int32_t*, const std::int32_t*,
                                      std::int32_t, double, bool, const WindowArg&, std::int32_t,
                                      stream_t);
template bool contrast_signal<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                     std::int32_t, bool, const std::int32_t*, const std::int32_t*,
                                     std::int32_t, double, bool, const WindowArg&, std::int32_t,
                                     stream_t);

}  // namespace wispen
