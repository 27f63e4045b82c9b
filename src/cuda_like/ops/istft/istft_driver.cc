/*
 * Rebuilds signals from STFT bins in two launches on the caller's stream: the frame kernel
 * transforms the frames into a scratch buffer, and the normalising kernel turns that buffer into
 * the output rows. The window's overlap condition is checked before the device is touched. Frame
 * lengths whose FFT needs Bluestein or more shared memory than a block has go to separate FFT
 * routes. One FramePlan describes both kernels, and its values must agree with the cache key they
 * are stored under.
 */
#include "cuda_like/ops/istft/istft_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/istft_frames_kernel.h"
#include "codegen/kernels/framed/istft_normalize_kernel.h"
#include "common/checks.h"
#include "cuda_like/deterministic.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/istft/istft_fft_routes.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/routes.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Source position of the accumulator fill, as its error message names it.
constexpr int kFillLine = 218;
// A phase of the hop whose window energy is at most this has no inverse.
constexpr double kNolaFloor = 1e-11;

// The window's samples at the precision the kernels will see, widened to double.
template <typename Real>
std::vector<double> nola_window(const WindowArg& window, std::int32_t n_fft) {
  const WindowSpec spec = window_arg_resolve(window);
  // An empty array is a window of the wrong length, not the default name.
  if (!window.kind) {
    check_arg(spec.samples.size() == static_cast<std::size_t>(std::max(n_fft, 0)),
              "window array must have win_length (" + std::to_string(n_fft) + ") samples, got " +
                  std::to_string(spec.samples.size()));
  }
  if constexpr (kDouble<Real>) {
    return build_window_f64(spec, n_fft, n_fft);
  } else {
    const std::vector<float> w = build_window_f32(spec, n_fft, n_fft);
    return std::vector<double>(w.begin(), w.end());
  }
}

// The double kernels' twiddle table: period n_fft (even) or 2 n_fft (odd, the frame pair), with
// the Rader tables of the frame FFT; float kernels get a one-entry placeholder.
template <typename Real>
devptr_t istft_twiddles(std::int32_t n_fft, std::int32_t device) {
  std::uint64_t key = 0x22;
  key = hash_combine(key, static_cast<std::uint64_t>(static_cast<std::int64_t>(n_fft)));
  key = hash_combine(key, sizeof(Real));
  key = hash_combine(key, 105);  // 'i'
  key = hash_combine(key, static_cast<std::uint64_t>(static_cast<std::int64_t>(device)));
  return keyed_device_table(key, [n_fft] {
    if constexpr (kDouble<Real>) {
      const bool odd = n_fft % 2 != 0;
      // The Rader tables follow the length of the FFT, not the period of the roots: n_fft = 1025
      // asks for 2050 roots and the prime of 1025, n_fft = 1024 for 1024 roots and the prime of
      // 512.
      const int p = largest_rader_prime(odd ? n_fft : n_fft / 2);
      return upload_twiddles_f64(fft_twiddles_host(odd ? 2 * n_fft : n_fft, p), n_fft, 'i');
    } else {
      return upload_twiddles_f32({std::complex<float>(0.0f, 0.0f)}, n_fft, 'i');
    }
  });
}

}  // namespace

std::string istft_fused_key(std::int32_t n_fft, std::int32_t hop, int prec, int in_prec,
                            int window_mode, bool deterministic, int istft_tpf, int device) {
  // These repeat what make_istft_plan sets for ept and fpb, so a change there needs one here, or
  // old and new texts would share a key. The frame count is absent because the kernels take it as
  // an argument.
  constexpr int kEpt = 8, kFpb = 1, kCore = 0;
  return "raw_istft_" + key_parts3(n_fft, hop, prec) + "_" +
         key_parts4(in_prec, window_mode, deterministic ? 1 : 0, istft_tpf) + "_" +
         key_parts3(kEpt, kFpb, kCore) + "_d" + key_part1(device);
}

void istft_check_bins(std::int32_t bins, std::int32_t n_fft) {
  check_arg(bins == n_fft / 2 + 1, "istft: bins must be n_fft/2+1");
}

template <typename Real>
FramePlan make_istft_plan(std::int32_t n_fft, std::int32_t hop, std::int32_t frames, bool half,
                          const WindowArg& window, bool deterministic) {
  const Precision prec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  const Precision in_prec = half ? Precision::kHalf : prec;
  FramePlan plan;
  plan.prec = prec;
  plan.n_fft = n_fft;
  plan.hop = hop;
  // A constant, not the call's padding: the fused route passes the real pad to the normalising
  // kernel at launch, so centring does not enter the key.
  plan.pad = 256;
  plan.sig_len = 0;
  plan.n_frames = frames;
  plan.ept = 8;
  plan.tpf = 32;
  plan.fpb = 1;
  plan.feature = -1;
  plan.power = 2;
  plan.output_kind = 0;
  plan.eps = 1e-10;
  plan.core = FrameCore::kCooleyTukey;
  plan.in_prec = plan.out_prec = in_prec;
  plan.window_mode = kDouble<Real> ? 0 : float_window_mode(window);
  plan.deterministic = deterministic;
  plan.istft_tpf = 0;
  plan.shp_shift = 4;
  return plan;
}

template <typename Real>
void istft_check_arguments(std::int32_t bins, std::int32_t frames, std::int32_t n_fft,
                           std::int32_t hop, const WindowArg& window) {
  istft_check_bins(bins, n_fft);
  std::uint64_t key = 0x31;
  key = hash_combine(key, window.tag);
  key = hash_combine(key, static_cast<std::uint64_t>(static_cast<std::int64_t>(n_fft)));
  key = hash_combine(key, static_cast<std::uint64_t>(static_cast<std::int64_t>(hop)));
  // A passing window, n_fft and hop are remembered, which spares later calls the window build and
  // the sums. The hop test can sit inside because a remembered key has passed it; frames is not in
  // the key and is tested on every call. A failing combination is not marked and throws again.
  if (!is_nola_verified(key)) {
    const std::vector<double> w = nola_window<Real>(window, n_fft);
    check_arg(hop >= 1 && hop <= n_fft, "istft: hop must be in [1, n_fft]");
    for (std::int32_t r = 0; r < hop; ++r) {
      double s = 0.0;
      // Sums the squares of the window samples that meet at phase r of the hop. For samples 0,
      // 0.5, 1, 0.5 and hop 2 the sums are 1 and 0.5, which pass; with hop 4 phase 0 sums to 0 and
      // is refused, since normalising would divide by it.
      for (std::int32_t j = r; j < n_fft; j += hop) s += w[j] * w[j];
      check_arg(s > kNolaFloor, "istft: window/hop combination violates NOLA");
    }
    mark_nola_verified(key);
  }
  check_arg(frames >= 1, "istft: frames must be at least 1");
}

template <typename Real>
void istft_core(devptr_t z, devptr_t y, std::int64_t batch, std::int32_t bins, std::int32_t frames,
                std::int64_t sb, std::int64_t sk, std::int64_t st, std::int32_t n_fft,
                std::int32_t hop, bool center, std::int64_t length, const WindowArg& window,
                bool half, std::int32_t device, stream_t stream, const ShapeHint* hint) {
  using Cplx = std::complex<Real>;
  istft_check_arguments<Real>(bins, frames, n_fft, hop, window);
  check_arg(batch >= 0, "istft: batch must be non-negative");
  const std::int64_t L = istft_output_length(frames, n_fft, hop, center, length);
  const device_handle_t dev = ensure_device(device);
  // Comes after the checks, so an empty batch still reports bad arguments. L can be 0 for valid
  // ones: a single centred frame of n_fft = 4 with no requested length has full = 4 and pad = 2,
  // and 4 - 2 * 2 leaves nothing.
  if (batch == 0 || L <= 0) return;

  const Precision prec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  const Precision in_prec = half ? Precision::kHalf : prec;
  const bool odd = n_fft % 2 != 0;
  const int M = odd ? n_fft : n_fft / 2;
  FramePlan plan = make_istft_plan<Real>(n_fft, hop, frames, half, window, deterministic_mode());

  // Shared bytes of the fused frame kernel (the Rader scratch may be INT_MAX: summed unsigned).
  const std::uint64_t need =
      (static_cast<std::uint64_t>(M) + static_cast<std::uint64_t>(rader_scratch_elems(M))) *
      sizeof(Cplx);
  const int capacity = max_shared_per_block(dev);
  // A float frame of n_fft = 1024 has M = 512 and needs 512 * 8 = 4096 bytes. This branch returns
  // before the batch limit below, which binds only the fused kernels.
  if (need > static_cast<std::uint64_t>(capacity) || needs_bluestein(M)) {
    const devptr_t win = window_table<Real>(window, n_fft);
    const int code = static_cast<int>(in_prec);
    if (odd) {
      istft_fft_odd<Real>(z, y, batch, frames, sb, sk, st, plan, center, length, win, device,
                          stream, code);
    } else {
      istft_fft_even<Real>(z, y, batch, frames, sb, sk, st, plan, center, length, win, device,
                           stream, code);
    }
    return;
  }

  // Refused before any kernel, table or fill, so a refused call enqueues nothing.
  check_arg<std::runtime_error>(batch <= kMaxGridY, "istft_frames: batch exceeds grid.y limit");
  ShapeHint h{};
  if (hint != nullptr) {
    h = *hint;
  } else {
    const int field = half ? 16 : (kDouble<Real> ? 64 : 32);
    find_shape_hint(shape_hint_key(2, n_fft, hop, center, field, 0, 0, device), h);
  }
  // A hinted thread count is capped at 1024; without one, n_fft = 1024 has M = 512 and gets 256,
  // n_fft = 32 has M = 16 and gets 32. It is settled before the key is built because the key
  // carries it.
  plan.istft_tpf = h.tpf >= 1 ? std::min(h.tpf, 1024) : std::clamp(M, 32, 256);
  const std::string key =
      istft_fused_key(n_fft, hop, static_cast<int>(prec), static_cast<int>(in_prec),
                      plan.window_mode, plan.deterministic, plan.istft_tpf, device);
  // Both kernels use one key and are told apart by entry name. The pair and single generators
  // cannot collide under it, as n_fft in the key settles the parity.
  const kernel_function_t frames_fn = get_function(
      key, dev,
      [&] {
        return (odd ? codegen::gen_istft_frames_pair_kernel(plan, kernel_dialect())
                    : codegen::gen_istft_frames_kernel(plan, kernel_dialect()))
            .source;
      },
      "istft_frames");
  const kernel_function_t norm_fn = get_function(
      key, dev, [&] { return codegen::gen_istft_normalize_kernel(plan, kernel_dialect()).source; },
      "istft_normalize");

  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int64_t full = static_cast<std::int64_t>(frames - 1) * hop + n_fft;
  const devptr_t win = window_table<Real>(window, n_fft);
  const devptr_t twg = istft_twiddles<Real>(n_fft, device);
  // Deterministic mode gives each frame n_fft samples of its own; otherwise a row has only full
  // samples, in which frames overlap. With 5 frames, n_fft = 1024 and hop 256 that is 5120 against
  // 2048 elements per row.
  const std::int64_t raw_elems =
      (plan.deterministic ? static_cast<std::int64_t>(frames) * n_fft : full) * batch;
  DeviceBuffer draw(device_acquire(static_cast<std::size_t>(raw_elems) * sizeof(Real), stream),
                    stream);
  // Overlapping frames are summed in place, so the buffer must start at zero; zero bytes read as
  // 0.0 in both precisions. The fill goes out first on the same stream, hence runs before the
  // frame kernel.
  if (!plan.deterministic) {
    check_gpu_result(
        memsetD8Async(draw.p, 0, static_cast<std::size_t>(raw_elems) * sizeof(Real), stream),
        kIstftSource, kFillLine,
        "memsetD8Async(draw.p, 0, raw_elems * sizeof(T), (stream_t)stream)", nullptr);
  }
  check_shared_limit(need, dev, "istft: n_fft");
  {
    devptr_t zp = z, raw = draw.p, w = win, tw = twg;
    std::int32_t nf = frames;
    std::int64_t out_len = full, b = sb, k = sk, t = st;
    void* args[] = {&zp, &raw, &w, &tw, &nf, &out_len, &b, &k, &t};
    // One block per frame, or per pair for odd n_fft: 5 frames make 3 blocks, the last holding a
    // single frame.
    const auto gx = static_cast<std::uint32_t>(odd ? (frames + 1) / 2 : frames);
    launch_kernel(frames_fn, gx, static_cast<std::uint32_t>(batch),
                  static_cast<std::uint32_t>(plan.istft_tpf), static_cast<std::uint32_t>(need),
                  args, "istft_frames", stream);
  }
  devptr_t raw = draw.p, out = y, w = win;
  // The narrowing cannot cut L, as istft_output_length has refused anything past 32 bits.
  std::int32_t Li = static_cast<std::int32_t>(L), padi = pad, nf = frames;
  std::int64_t out_len = full;
  void* args[] = {&raw, &out, &w, &Li, &padi, &nf, &out_len};
  // Rounds up to whole blocks: L = 1000 gives 4 blocks of 256 threads, 24 more than there are
  // samples, so the kernel is given Li as well.
  launch_kernel(norm_fn, static_cast<std::uint32_t>((L + 255) / 256),
                static_cast<std::uint32_t>(batch), 256, 0, args, "istft_normalize", stream);
}

template void istft_check_arguments<double>(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                            const WindowArg&);
template void istft_check_arguments<float>(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                           const WindowArg&);
template FramePlan make_istft_plan<double>(std::int32_t, std::int32_t, std::int32_t, bool,
                                           const WindowArg&, bool);
template FramePlan make_istft_plan<float>(std::int32_t, std::int32_t, std::int32_t, bool,
                                          const WindowArg&, bool);
template void istft_core<double>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int32_t,
                                 std::int64_t, std::int64_t, std::int64_t, std::int32_t,
                                 std::int32_t, bool, std::int64_t, const WindowArg&, bool,
                                 std::int32_t, stream_t, const ShapeHint*);
template void istft_core<float>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int32_t,
                                std::int64_t, std::int64_t, std::int64_t, std::int32_t,
                                std::int32_t, bool, std::int64_t, const WindowArg&, bool,
                                std::int32_t, stream_t, const ShapeHint*);

}  // namespace wispen
