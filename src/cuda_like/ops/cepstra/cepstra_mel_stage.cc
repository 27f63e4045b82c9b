// The fused cepstra route. The plan is the power-of-two frame plan in the dB mel form with the
// cepstra fields filled in, its frames per block lowered until the twiddles, frame buffers, bin
// powers and bands of a block fit; the tables are the mel route's (window, split twiddles, the
// bank's row form) and the DCT table with its lifter. A float signal address that is not 8-byte
// aligned takes the scalar-load text, as on the mel route.
#include "cuda_like/ops/cepstra/cepstra_mel_stage.h"

#include <algorithm>

#include "codegen/kernels/framed/mel_kernel.h"
#include "cuda_like/ops/cepstra/cepstra_driver.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/pow2.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Bytes of one complex value; half of it is the size of one real value, which the sizing below
// relies on.
int complex_bytes(const FramePlan& plan) {
  return plan.prec == Precision::kDouble ? 16 : 8;
}

}  // namespace

// Shared memory of one block: an optional twiddle copy, then for each frame h + p + 1 complex
// values and n_mels + h + 1 real ones. For float, n_fft 512, 80 bands, 4 frames, no padding and no
// twiddle copy: 8 · 4 · 257 + 4 · 4 · 337 = 13616 bytes.
int cepstra_mel_smem_bytes(const FramePlan& plan, int eb, std::int32_t n_mels) {
  const std::int64_t h = plan.n_fft / 2;
  // Extra cells in the frame buffer, one per 2^shp_shift points; a shift of 0 means none, not one
  // per point.
  const std::int64_t p = plan.shp_shift != 0 ? h >> plan.shp_shift : 0;
  // The twiddles take room only if they are staged into shared memory and not read from global
  // memory, and then once per block, however many frames it holds.
  const std::int64_t tw = plan.twiddles_staged && !plan.twiddles_global ? h + h / 2 : 0;
  const std::int64_t bytes = eb * (tw + plan.fpb * (h + p + 1)) +
                             static_cast<std::int64_t>(plan.fpb) * (eb / 2) * (n_mels + h + 1);
  // Saturated: no device holds a block of 2 GiB, so such a plan is simply refused.
  return bytes > 2147483647 ? 2147483647 : static_cast<int>(bytes);
}

// Decides whether the fused kernel can take the call and with how many frames per block. It
// neither uploads nor launches, so an empty result costs the caller nothing but the fallback to
// two stages.
template <typename Real>
std::optional<FramePlan> cepstra_fused_plan(std::int64_t batch, std::int64_t length,
                                            std::int32_t n_fft, std::int32_t hop, bool center,
                                            std::int32_t n_mels, std::int32_t n_out, double eps,
                                            const WindowArg& window, bool scalar_loads,
                                            device_handle_t dev) {
  if (n_fft < 2 || !is_pow2(n_fft)) return std::nullopt;
  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int32_t frames = padded_frame_count(length, n_fft, hop, pad, "mel");
  // Stays zero if the query fails, which switches the size limit off. With 100 multiprocessors and
  // 50 frames the limit is 2400 / 50 = 48 signals; a batch of 49 goes to the two-stage route.
  int multiprocessors = 0;
  (void)deviceMultiprocessorCount(&multiprocessors, dev);  // unchecked: no count, no limit
  // batch · frames > 24 · multiprocessors, without forming a product that may overflow.
  if (multiprocessors >= 1 &&
      batch > kCepstraFusedFramesPerMultiprocessor * multiprocessors / frames) {
    return std::nullopt;
  }
  const int cap = max_shared_per_block(dev);
  const Precision prec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  FramePlan plan = make_pow2_frame_plan(prec, n_fft, hop, pad, static_cast<int>(length), frames, 0,
                                        0, 3, eps, 0, 0, prec, cap);
  // The four-step core is turned down here, before the cepstra fields are filled in.
  if (plan.core == FrameCore::kFourStep) return std::nullopt;
  plan.n_mels = n_mels;
  plan.n_cep = n_out;
  plan.power = 2;
  plan.window_mode = kDouble<Real> ? 0 : float_window_mode(window);
  plan.scalar_loads = scalar_loads;
  // The loop below drops frames until the block fits. For float, n_fft 2048 and 128 bands without
  // padding, a staged twiddle copy takes 12288 bytes and each frame 12812; under a cap of 49152, 4
  // frames (63536) and 3 (50724) are too many and 2 (37912) fit.
  const int eb = complex_bytes(plan);
  while (plan.fpb > 1 && cepstra_mel_smem_bytes(plan, eb, n_mels) > cap) --plan.fpb;
  // The loop stops at one frame even if that is still too large, so the size has to be tested once
  // more.
  if (cepstra_mel_smem_bytes(plan, eb, n_mels) > cap) return std::nullopt;
  return plan;
}

// Names the kernel by the plan values that shape its source, with eps by its bits. The frame count
// and signal length are left out because they are launch arguments, so signals of different
// lengths can share a kernel. The lifter acts through the DCT table, yet it is part of the name,
// as is the device.
std::string cepstra_fused_key(const FramePlan& plan, std::int32_t device, double lifter) {
  std::string key = "raw_cepf_" + key_parts3(plan.n_fft, plan.hop, static_cast<int>(plan.prec)) +
                    "_" + key_parts2(plan.n_mels, plan.n_cep) + "_" +
                    key_parts6(plan.window_mode, plan.pad, plan.fpb, plan.ept, plan.tpf,
                               static_cast<int>(plan.core)) +
                    "_d" + std::to_string(device) + "_e" + double_bits_hex(plan.eps) + "_l" +
                    double_bits_hex(lifter);
  // The suffixes appear only for the variants, so each combination of the two flags has its own
  // name.
  if (plan.twiddles_global) key += "_g";
  if (plan.scalar_loads) key += "_u";
  return key;
}

// The mel generator also emits the cepstra form, driven by the n_cep field of the plan; this is
// why the kernel is looked up as wispen_mel.
std::string cepstra_fused_source(const FramePlan& plan) {
  return codegen::gen_mel_kernel(plan, kernel_dialect()).source;
}

// Returns true once the kernel is enqueued. Each false return lies before the first table and the
// launch, which is what lets cepstra_core fall back safely to its own route.
template <typename Real>
bool cepstra_mel_stage(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                       const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop, bool center,
                       std::int32_t n_out, double lifter, double eps, const WindowArg& window,
                       std::int32_t device, stream_t stream) {
  // Tested here as well as in the planner, so that other sizes leave before the device is set up.
  if (n_fft < 2 || !is_pow2(n_fft)) return false;
  const device_handle_t dev = ensure_device(device);
  const auto n_mels = static_cast<std::int32_t>(fb.rows);
  // Only float signals can miss the 8-byte alignment by a whole element, for example when a view
  // starts at an odd sample.
  const bool scalar_loads = !kDouble<Real> && x % 8 != 0;
  const std::optional<FramePlan> found = cepstra_fused_plan<Real>(
      batch, length, n_fft, hop, center, n_mels, n_out, eps, window, scalar_loads, dev);
  if (!found) return false;
  const FramePlan& plan = *found;
  // Same formula that the planner fitted to the device, now with the final frames per block, so
  // the launch reserves exactly what was checked.
  const int smem = cepstra_mel_smem_bytes(plan, complex_bytes(plan), n_mels);

  devptr_t win = 0, tw = 0;
  if constexpr (kDouble<Real>) {
    win = window_table_f64(window, n_fft);
    tw = split_twiddle_table_f64(n_fft);
  } else {
    win = window_table_f32(window, n_fft);
    tw = split_twiddle_table_f32(n_fft);
  }
  const MelFilterbankTables& t = filterbank_tables<Real>(fb, n_fft, false, device);
  devptr_t dct = dct_table<Real>(n_out, n_mels, lifter);

  check_shared_limit(static_cast<std::uint64_t>(smem), dev, "cepstra: n_fft");
  const kernel_function_t fn = get_function(
      cepstra_fused_key(plan, device, lifter), dev, [&plan] { return cepstra_fused_source(plan); },
      "wispen_mel");
  devptr_t lo = t.lo, off = t.off, w = t.w;
  std::int32_t frames = plan.n_frames;
  std::int32_t sig_len = plan.sig_len;
  // Pointers to the values, in the order of the kernel's parameters; the DCT table comes last,
  // after the mel arguments.
  void* args[] = {&x, &out, &tw, &win, &lo, &off, &w, &frames, &sig_len, &dct};
  // Rounded up: 101 frames at 4 per block give 104 / 4 = 26 blocks, the last with a single frame.
  const auto grid_x = static_cast<std::uint32_t>((frames + plan.fpb - 1) / plan.fpb);
  // Past the grid's 65535 rows the checked launch refuses the batch (no wrapped row count).
  const auto rows = static_cast<std::uint32_t>(std::min<std::int64_t>(batch, 65536));
  // Each frame of a block has tpf threads of its own, so the block size follows the lowered frame
  // count.
  launch_kernel(fn, grid_x, rows, static_cast<std::uint32_t>(plan.tpf * plan.fpb),
                static_cast<std::uint32_t>(smem), args, "wispen_mel", stream);
  return true;
}

template std::optional<FramePlan> cepstra_fused_plan<double>(std::int64_t, std::int64_t,
                                                             std::int32_t, std::int32_t, bool,
                                                             std::int32_t, std::int32_t, double,
                                                             const WindowArg&, bool,
                                                             device_handle_t);
template std::optional<FramePlan> cepstra_fused_plan<float>(std::int64_t, std::int64_t,
                                                            std::int32_t, std::int32_t, bool,
                                                            std::int32_t, std::int32_t, double,
                                                            const WindowArg&, bool,
                                                            device_handle_t);
template bool cepstra_mel_stage<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                        const FilterBankView&, std::int32_t, std::int32_t, bool,
                                        std::int32_t, double, double, const WindowArg&,
                                        std::int32_t, stream_t);
template bool cepstra_mel_stage<float>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                       const FilterBankView&, std::int32_t, std::int32_t, bool,
                                       std::int32_t, double, double, const WindowArg&, std::int32_t,
                                       stream_t);

}  // namespace wispen
