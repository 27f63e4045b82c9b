// The STFT driver. Beyond the plain flow (fast path, frame count, plan, route, key, compile,
// launch) it refuses what the kernels cannot serve before anything is generated or enqueued: a
// negative batch, a hop or n_fft below 1 (the frame count would divide by it), signals past the
// kernels' 32-bit indices, and a dB output whose eps is not finite. Two inputs change the text
// the kernel needs beyond its plan: a float signal address that is not 8-byte aligned takes the
// scalar loads (flag in the plan, the kernel key and the launch key), and the paired-half kernel
// reads its window as half values, so it gets a half table.
#include "cuda_like/ops/stft/stft_driver.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/output_kind.h"
#include "common/checks.h"
#include "cuda_like/ops/frame_call_precision.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/stft/framed_stft_routes.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/routes.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Takes the bit pattern rather than a rounded value, so the launch key tells apart eps values that
// differ in one bit, even 0.0 and -0.0.
std::uint64_t bits_of(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

std::uint64_t as_u64(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Uses the same seed and field order as window_table, with 2 in place of sizeof(Real). The half
// table of a window therefore gets its own key beside the float (4) and double (8) tables, and the
// builder runs only when that key is not yet stored.
devptr_t window_table_f16(const WindowArg& arg, std::int32_t n_fft) {
  std::uint64_t key = 0x77;
  key = hash_combine(key, arg.tag);
  key = hash_combine(key, as_u64(n_fft));
  key = hash_combine(key, 2);
  return keyed_device_table(key, [&arg, n_fft] {
    const WindowSpec spec = window_arg_resolve(arg);
    // Only an array window has samples to count. A size below 1 skips this test and is left to the
    // window builder.
    if (!arg.kind && n_fft >= 1) {
      check_arg(spec.samples.size() == static_cast<std::size_t>(n_fft),
                "window array must have win_length (" + std::to_string(n_fft) + ") samples, got " +
                    std::to_string(spec.samples.size()));
    }
    const std::vector<float> floats = build_window_f32(spec, n_fft, n_fft);
    const std::vector<std::uint16_t> halves = to_half_vector(floats);
    return upload_window_elements(halves.data(), halves.size(), sizeof(std::uint16_t));
  });
}

// Batch is left out because it is only the grid height, given at launch, so calls that differ in
// batch alone share an entry. An explicit hint is not part of the key either, which is why
// stft_core keeps hinted calls away from the cache.
template <typename Real>
std::uint64_t stft_launch_key(const StftCall& c, const WindowArg& window, bool scalar_loads) {
  const std::int32_t kind = static_cast<std::int32_t>(codegen::parse_output_kind(c.output));
  const std::int32_t e = kDouble<Real> ? 16 : 8;
  // The fields must not overlap. With kinds 0 to 3, kind and center fill 0 to 7, paired half adds
  // 8, scalar loads 16, and the precision part is at most 32 * 17 = 544, so the sum stays below
  // the device step of 1024. Example: double, device 0, kind 3, centred gives 512 + 6 + 1 = 519.
  const std::int32_t packed = 1024 * c.device + 32 * (e + (half_storage<Real>(c) ? 1 : 0)) +
                              8 * (paired_half<Real>(c) ? 1 : 0) + (scalar_loads ? 16 : 0) +
                              2 * kind + (c.center ? 1 : 0);
  std::uint64_t h = 0xb57f;
  h = hash_combine(h, as_u64(c.n_fft));
  h = hash_combine(h, as_u64(c.hop));
  h = hash_combine(h, as_u64(packed));
  h = hash_combine(h, window.tag);
  h = hash_combine(h, as_u64(c.length));
  // eps counts only for kind 3. For other kinds a constant 0 is hashed, so calls with different
  // eps values share one entry.
  h = hash_combine(h, kind == 3 ? bits_of(c.eps) : 0);
  h = hash_combine(h, shape_epoch());
  return h;
}

template <typename Real>
FramePlan stft_plan(const StftCall& c, const WindowArg& window, bool scalar_loads,
                    device_handle_t dev, const ShapeHint& hint) {
  const std::int32_t kind = static_cast<std::int32_t>(codegen::parse_output_kind(c.output));
  const std::int32_t pad = c.center ? c.n_fft / 2 : 0;
  const std::int32_t frames = padded_frame_count(c.length, c.n_fft, c.hop, pad, "stft");
  FramePlan plan = make_stft_frame_plan(compute_precision<Real>(c), c.n_fft, c.hop, pad,
                                        static_cast<int>(c.length), frames, kind, c.eps, dev, hint);
  // Storage precision is set apart from the compute precision given to the plan above. Input and
  // output always match, so stft_kernel_key needs to name only out_prec.
  plan.in_prec = plan.out_prec = storage_precision<Real>(c);
  // Double plans keep mode 0 and read the window from its table; only float plans may take one of
  // the computed cosine modes.
  plan.window_mode = kDouble<Real> ? 0 : float_window_mode(window);
  plan.scalar_loads = scalar_loads;
  return plan;
}

// Names the plan fields that select the kernel text. Signal length and frame count are absent
// because stft_core passes both as launch arguments, so one compiled kernel can serve many
// lengths. A new plan field that alters the generated text must be added here, or two different
// kernels would share a key.
std::string stft_kernel_key(const FramePlan& plan, std::int32_t device) {
  std::string key = "raw_stft_" + key_parts3(plan.n_fft, plan.hop, static_cast<int>(plan.prec)) +
                    "_" + key_parts2(static_cast<int>(plan.out_prec), plan.output_kind) + "_" +
                    key_parts6(plan.window_mode, plan.pad, plan.fpb, plan.ept, plan.tpf,
                               static_cast<int>(plan.core)) +
                    "_" + key_parts2(plan.shp_shift, plan.rsp_pad ? 1 : 0) + "_d" +
                    std::to_string(device);
  if (plan.output_kind == 3) key += "_e" + double_bits_hex(plan.eps);
  if (plan.scalar_loads) key += "_u";
  return key;
}

template <typename Real>
void stft_core(devptr_t y, devptr_t out, std::int64_t B, std::int64_t T, std::int32_t n_fft,
               std::int32_t hop, bool center, std::string_view output, double eps,
               const WindowArg& window, bool half, std::int32_t device, stream_t stream,
               const ShapeHint* hint, bool pair) {
  check_arg(B >= 0, "stft: batch must be non-negative");
  const StftCall call{B, T, n_fft, hop, center, output, eps, half, pair, device};
  // Paired float loads need 8-byte aligned rows; the kernel checks the row length itself.
  const bool scalar_loads = !kDouble<Real> && !half_storage<Real>(call) && y % 8 != 0;
  const std::uint64_t key = stft_launch_key<Real>(call, window, scalar_loads);
  auto T32 = static_cast<std::int32_t>(T);
  LaunchCacheEntry entry;
  // A hit means the same sizes, kind and dB eps already passed the checks below, so they are not
  // repeated. T enters the key at full 64-bit width, so a longer signal cannot match through its
  // truncated T32. A four-step marker is no launchable entry and falls through to planning.
  if (hint == nullptr && launch_cache_get(key, entry) && !entry.staged_four_step) {
    if (B == 0) return;
    ensure_device(device);
    // The order is the parameter order of wispen_stft and must stay the same as in the launch at
    // the end of this function.
    void* args[] = {&y, &out, &entry.twiddles, &entry.window, &entry.frames, &T32};
    launch_kernel(entry.function, static_cast<std::uint32_t>(entry.grid_x),
                  static_cast<std::uint32_t>(B), static_cast<std::uint32_t>(entry.threads),
                  static_cast<std::uint32_t>(entry.shared_bytes), args, "wispen_stft", stream);
    return;
  }

  const std::int32_t kind = static_cast<std::int32_t>(codegen::parse_output_kind(output));
  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int32_t frames = padded_frame_count(T, n_fft, hop, pad, "stft");
  check_arg(kind != 3 || std::isfinite(eps), "stft: eps must be finite");
  // Placed after the argument checks, so a bad hop or eps throws even for an empty batch, and
  // before ensure_device, so an empty batch touches no device.
  if (B == 0) return;

  const device_handle_t dev = ensure_device(device);
  ShapeHint h{};
  if (hint != nullptr) {
    h = *hint;
  } else {
    // The storage width separates tuning entries of the same shape. Paired half is tested first
    // and gets 8, so it never picks up the hint of plain half storage, 16.
    const std::int32_t field = paired_half<Real>(call)    ? 8
                               : half_storage<Real>(call) ? 16
                                                          : (kDouble<Real> ? 64 : 32);
    find_shape_hint(shape_hint_key(1, n_fft, hop, center, field, kind, 0, device), h);
  }
  const FramePlan plan = stft_plan<Real>(call, window, scalar_loads, dev, h);

  if (plan.core == FrameCore::kFourStep) {
    // The framed routes read the window as Real, so a paired-half call also gets the float table
    // here, not the half one.
    devptr_t win;
    if constexpr (kDouble<Real>) {
      win = window_table_f64(window, n_fft);
    } else {
      win = window_table_f32(window, n_fft);
    }
    // The marker holds no function, since this route is several launches. It is stored only
    // without a hint, because the key could not tell a hinted choice from the default one.
    if (hint == nullptr) {
      LaunchCacheEntry marker;
      marker.staged_four_step = true;
      launch_cache_put(key, marker);
    }
    const int io = static_cast<int>(plan.out_prec);
    // The pair route needs an even n_fft, so a plan for an odd size has to arrive with two_for_one
    // set.
    if (plan.two_for_one) {
      framed_rfft_launch<Real>(y, out, B, T, frames, plan, win, device, stream, io);
    } else {
      framed_pair_fft_launch<Real>(y, out, B, T, frames, plan, win, device, stream, io);
    }
    return;
  }

  devptr_t win;
  devptr_t tw;
  if constexpr (kDouble<Real>) {
    win = window_table_f64(window, n_fft);
    tw = split_twiddle_table_f64(n_fft);
  } else {
    win =
        paired_half<Real>(call) ? window_table_f16(window, n_fft) : window_table_f32(window, n_fft);
    tw = split_twiddle_table_f32(n_fft);
  }
  // The tables come first, so an array window of the wrong length throws before any kernel is
  // generated. The shared memory limit is likewise checked before get_function.
  const std::string text_key = stft_kernel_key(plan, device);
  const int bytes = plan.block_smem_bytes();
  check_shared_limit(static_cast<std::uint64_t>(bytes), dev, "stft: n_fft");
  const kernel_function_t fn = get_function(
      text_key, dev, [&plan] { return codegen::gen_stft_kernel(plan, kernel_dialect()).source; },
      "wispen_stft");
  const bool frame_pair = plan.core == FrameCore::kMixed && plan.two_for_one;
  // Both forms round up, so a last, partly filled block covers the remaining frames. With 7 frames
  // in pairs this gives 4 blocks; with 10 frames at fpb 4 it gives 13 / 4 = 3.
  const std::int32_t grid_x = frame_pair ? (frames + 1) / 2 : (frames + plan.fpb - 1) / plan.fpb;
  // Clears whatever the lookup above may have left in entry, including a four-step flag.
  entry = LaunchCacheEntry{};
  entry.function = fn;
  entry.grid_x = grid_x;
  entry.threads = plan.tpf * plan.fpb;
  entry.shared_bytes = bytes;
  entry.window = win;
  entry.twiddles = tw;
  entry.frames = frames;
  // Stored only once the checks and the compile have succeeded, so a failed call leaves no entry
  // behind.
  if (hint == nullptr) launch_cache_put(key, entry);
  void* args[] = {&y, &out, &entry.twiddles, &entry.window, &entry.frames, &T32};
  launch_kernel(fn, static_cast<std::uint32_t>(grid_x), static_cast<std::uint32_t>(B),
                static_cast<std::uint32_t>(entry.threads), static_cast<std::uint32_t>(bytes), args,
                "wispen_stft", stream);
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// double and float instances listed here.
template FramePlan stft_plan<double>(const StftCall&, const WindowArg&, bool, device_handle_t,
                                     const ShapeHint&);
template FramePlan stft_plan<float>(const StftCall&, const WindowArg&, bool, device_handle_t,
                                    const ShapeHint&);
template std::uint64_t stft_launch_key<double>(const StftCall&, const WindowArg&, bool);
template std::uint64_t stft_launch_key<float>(const StftCall&, const WindowArg&, bool);
template void stft_core<double>(devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                std::int32_t, bool, std::string_view, double, const WindowArg&,
                                bool, std::int32_t, stream_t, const ShapeHint*, bool);
template void stft_core<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,
                               std::int32_t, bool, std::string_view, double, const WindowArg&, bool,
                               std::int32_t, stream_t, const ShapeHint*, bool);

}  // namespace wispen
