// The mel driver. Beyond the plain flow (fast path, frame count, plan, route, key, compile,
// launch) it refuses what the kernels cannot serve before anything is generated or enqueued: a
// filter bank of the wrong width, a power other than 1 or 2 (the routes would otherwise differ
// for it), a negative batch, hop or n_fft below 1, signals past the kernels' 32-bit indices and
// a dB output whose eps is not finite. "magnitude" gives the band sums of the magnitudes on both
// routes (the kernels receive code 2 for every non-dB output). A float signal address that is not
// 8-byte aligned takes the scalar loads, and the paired-half kernel reads its window as half
// values, so it gets a half table.
#include "cuda_like/ops/mel/mel_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "codegen/kernels/framed/mel_kernel.h"
#include "codegen/kernels/framed/mel_mixed_kernel.h"
#include "codegen/output_kind.h"
#include "common/checks.h"
#include "cuda_like/ops/frame_call_precision.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/kernel_keys.h"
#include "cuda_like/ops/mel/framed_mel_routes.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/pow2.h"
#include "cuda_like/routes.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Gives hashing the exact bit pattern, so two doubles that differ in the last bit give different
// inputs. memcpy is the defined way to read those bits.
std::uint64_t bits_of(double x) {
  std::uint64_t b = 0;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

std::uint64_t as_u64(std::int64_t v) {
  return static_cast<std::uint64_t>(v);
}

// What the driver's launch cache keeps per shape: the launch, the bank it was built for (a hit
// is confirmed against it) and whether the shape runs on the framed routes.
struct MelLaunch {
  // fb is not owned: it points at a record that filterbank_tables keeps for the process. When
  // framed is set, entry keeps its defaults and must not be launched.
  LaunchCacheEntry entry;
  const MelFilterbankTables* fb = nullptr;
  bool framed = false;
};

// Shared by the double and float instances, so the key has to tell them apart. The reference is
// unguarded: callers hold the runtime mutex while they use it.
std::map<std::uint64_t, MelLaunch>& mel_launch_cache() {
  static auto* cache = new std::map<std::uint64_t, MelLaunch>();
  return *cache;
}

// The stored fb is dereferenced without a null test, so every launch put into the cache must have
// it set. A hit is copied out under the lock, so the caller can use it after another thread
// replaces the entry. On a miss, out is left as it was.
bool mel_launch_get(std::uint64_t key, const FilterBankView& fb, MelLaunch& out) {
  const std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  const auto it = mel_launch_cache().find(key);
  if (it == mel_launch_cache().end() || !filterbank_matches(*it->second.fb, fb)) return false;
  out = it->second;
  return true;
}

// Replaces what the key held. Of two banks whose sampled hashes agree, the later one stays; the
// other misses here and goes through planning again.
void mel_launch_put(std::uint64_t key, const MelLaunch& launch) {
  const std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  mel_launch_cache()[key] = launch;
}

// Covers what fixes a cached launch. Batch is left out because it is supplied at launch time, so
// one entry serves different batches; length is in because the entry stores the frame count. A
// change of shape_epoch() changes the key, so launches stored before it are no longer found.
template <typename Real>
std::uint64_t mel_launch_key(const MelCall& c, const WindowArg& window, bool scalar_loads) {
  const std::int32_t kind = static_cast<std::int32_t>(codegen::parse_output_kind(c.output));
  const std::uint64_t size_marker = kDouble<Real> ? 16 : 8;
  std::uint64_t packed = (as_u64(c.device) << 5) | (half_storage<Real>(c) ? 1 : 0) | size_marker;
  packed = ((((packed << 2) | (paired_half<Real>(c) ? 1 : 0)) << 2 | as_u64(kind)) << 1) |
           (as_u64(c.fb.rows) << 16) | (c.center ? 1 : 0);
  std::uint64_t a = hash_combine(0x3e1, as_u64(c.n_fft));
  a = hash_combine(a, as_u64(c.hop));
  a = hash_combine(a, packed);
  a = hash_combine(a, window.tag);
  a = hash_combine(a, as_u64(c.length));
  a = hash_combine(a, filterbank_sample_hash(c.fb));
  a = hash_combine(a, scalar_loads ? 1 : 0);
  // eps counts for kind 3 alone, so calls with other outputs share an entry whatever eps they
  // pass.
  std::uint64_t b = hash_combine(kind == 3 ? bits_of(c.eps) : 0, bits_of(c.power));
  b = hash_combine(b, shape_epoch());
  return hash_combine(a, b);
}

template <typename Real>
void launch_fused(const MelLaunch& l, devptr_t x, devptr_t out, std::int64_t batch,
                  std::int64_t length, stream_t stream) {
  // A local copy, because the argument list needs the addresses of modifiable values and l is
  // const. First launches and cache hits both come through here, so the argument order is kept in
  // one place.
  LaunchCacheEntry e = l.entry;
  devptr_t lo = l.fb->lo;
  devptr_t off = l.fb->off;
  devptr_t w = l.fb->w;
  auto len = static_cast<std::int32_t>(length);
  void* args[] = {&x, &out, &e.twiddles, &e.window, &lo, &off, &w, &e.frames, &len};
  // Saturated, not truncated: a batch of 2^32 + 1 must reach the launch's grid.y check instead
  // of running one row.
  const auto rows = static_cast<std::uint32_t>(
      std::min<std::int64_t>(batch, std::numeric_limits<std::uint32_t>::max()));
  launch_kernel(e.function, static_cast<std::uint32_t>(e.grid_x), rows,
                static_cast<std::uint32_t>(e.threads), static_cast<std::uint32_t>(e.shared_bytes),
                args, "wispen_mel", stream);
}

}  // namespace

// Magnitude against power is not told by this code but by the power argument. The launch key and
// the shape hint use the parsed kind instead, which is finer.
std::int32_t mel_kernel_kind(std::string_view output) {
  return codegen::parse_output_kind(output) == OutputKind::kDb ? 3 : 2;
}

template <typename Real>
FramePlan mel_plan(const MelCall& c, const WindowArg& window, bool scalar_loads,
                   device_handle_t dev, const ShapeHint& hint) {
  // Centred frames are padded by half a window at each end, 200 samples for n_fft 400.
  // mel_checked_frames uses the same rule, and the two must agree or the plan and the launch would
  // count different frames.
  const std::int32_t pad = c.center ? c.n_fft / 2 : 0;
  const std::int32_t frames = padded_frame_count(c.length, c.n_fft, c.hop, pad, "mel");
  FramePlan plan = make_mel_frame_plan(
      compute_precision<Real>(c), c.n_fft, c.hop, pad, static_cast<int>(c.length), frames,
      mel_kernel_kind(c.output), c.eps, static_cast<int>(c.fb.rows), c.power, dev, hint);
  // Compute precision went into the plan above; storage precision is set separately because
  // half-precision data may be computed in float. These fields must be filled before
  // mel_kernel_key and mel_kernel_source read the plan.
  plan.in_prec = plan.out_prec = storage_precision<Real>(c);
  plan.window_mode = kDouble<Real> ? 0 : float_window_mode(window);
  plan.scalar_loads = scalar_loads;
  return plan;
}

// A field that changes the generated text has to show in the key, or a call could get a kernel
// made for another plan. The input precision is not listed; that holds because mel_plan sets it
// equal to out_prec.
std::string mel_kernel_key(const FramePlan& plan, std::int32_t device) {
  std::string key = "raw_mel_" +
                    key_parts4(plan.n_fft, plan.hop, static_cast<int>(plan.prec),
                               static_cast<int>(plan.out_prec)) +
                    "_" + key_parts4(plan.output_kind, plan.n_mels, plan.power, plan.window_mode) +
                    "_" +
                    key_parts6(plan.pad, plan.fpb, plan.ept, plan.tpf, static_cast<int>(plan.core),
                               plan.shp_shift) +
                    "_" + std::to_string(plan.rsp_pad ? 1 : 0) + "_d" + std::to_string(device);
  if (plan.output_kind == 3) key += double_bits_hex(plan.eps) + "_e";
  // Keeps the kernel with scalar loads apart from the one for aligned signals, since the same
  // shape can arrive with either address.
  if (plan.scalar_loads) key += "_u";
  return key;
}

// The power-of-two test is the one that mel_smem_bytes is called with, so the memory computed and
// the kernel generated belong to the same variant.
std::string mel_kernel_source(const FramePlan& plan) {
  return is_pow2(plan.n_fft) ? codegen::gen_mel_kernel(plan, kernel_dialect()).source
                             : codegen::gen_mel_mixed_kernel(plan, kernel_dialect()).source;
}

bool mel_takes_framed_route(const FramePlan& plan, int max_shared) {
  // Bytes of one complex value: 4 in half, 8 in float, 16 in double. mel_core repeats this choice,
  // and the two must stay equal, or the route would be chosen for another size than the one
  // launched.
  const int esz = plan.prec == Precision::kHalf ? 4 : (plan.prec == Precision::kFloat ? 8 : 16);
  // A four-step plan goes to the framed routes whatever its memory. Otherwise the limit is
  // inclusive: with 49152 bytes allowed, a plan of exactly 49152 stays fused.
  return plan.core == FrameCore::kFourStep ||
         plan.mel_smem_bytes(!is_pow2(plan.n_fft), esz) > max_shared;
}

// Touches no device, so a refused call leaves nothing behind. n_fft 400 needs 201 columns, a NaN
// power fails both comparisons and is refused, and a batch of 0 passes. eps is looked at for dB
// output alone.
std::int32_t mel_checked_frames(const FilterBankView& fb, std::int64_t batch, std::int64_t length,
                                std::int32_t n_fft, std::int32_t hop, bool center, double power,
                                std::string_view output, double eps) {
  check_arg(fb.cols == n_fft / 2 + 1, "mel: filterbank bins != n_fft/2+1");
  check_arg(power == 1.0 || power == 2.0, "mel: power must be 1 or 2");
  check_arg(batch >= 0, "mel: batch must be non-negative");
  const std::int32_t frames = padded_frame_count(length, n_fft, hop, center ? n_fft / 2 : 0, "mel");
  check_arg(mel_kernel_kind(output) != 3 || std::isfinite(eps), "mel: eps must be finite");
  return frames;
}

template <typename Real>
void mel_core(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
              const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop, bool center,
              double power, std::string_view output, double eps, const WindowArg& window, bool half,
              std::int32_t device, stream_t stream, const ShapeHint* hint, bool pair) {
  // Comes before the batch == 0 returns, so an empty batch with bad arguments is still refused.
  const std::int32_t frames =
      mel_checked_frames(fb, batch, length, n_fft, hop, center, power, output, eps);
  const MelCall call{batch, length, fb, n_fft, hop, center, power, output, eps, half, pair, device};
  // Concerns float data in float storage alone. An address ending in 4 leaves a remainder of 4 and
  // takes scalar loads; one ending in 8 does not.
  const bool scalar_loads = !kDouble<Real> && !half_storage<Real>(call) && x % 8 != 0;
  const std::uint64_t key = mel_launch_key<Real>(call, window, scalar_loads);
  MelLaunch cached;
  // A caller's hint bypasses the cache here and at both puts, so a launch shaped by it never
  // replaces the one used by ordinary calls. An entry marked framed falls through to planning,
  // since it holds no function to launch.
  if (hint == nullptr && mel_launch_get(key, fb, cached) && !cached.framed) {
    if (batch == 0) return;
    ensure_device(device);
    launch_fused<Real>(cached, x, out, batch, length, stream);
    return;
  }

  if (batch == 0) return;

  const device_handle_t dev = ensure_device(device);
  ShapeHint h{};
  if (hint != nullptr) {
    h = *hint;
  } else {
    // The first match wins, so a paired-half call is marked 8 even if its storage is half. Each
    // precision thereby looks up a hint of its own.
    const std::int32_t marker = paired_half<Real>(call)    ? 8
                                : half_storage<Real>(call) ? 16
                                                           : (kDouble<Real> ? 64 : 32);
    const auto parsed = static_cast<std::int32_t>(codegen::parse_output_kind(output));
    find_shape_hint(shape_hint_key(3, n_fft, hop, center, marker, parsed,
                                   static_cast<std::int32_t>(fb.rows), device),
                    h);
  }
  const FramePlan plan = mel_plan<Real>(call, window, scalar_loads, dev, h);
  const int io = static_cast<int>(plan.out_prec);
  const auto n_mels = static_cast<std::int32_t>(fb.rows);

  if (mel_takes_framed_route(plan, max_shared_per_block(dev))) {
    const devptr_t win =
        kDouble<Real> ? window_table_f64(window, n_fft) : window_table_f32(window, n_fft);
    // Half is false even for half-precision signals, because the band kernel of this route reads
    // its weights in the compute precision. The flag is part of the table key, so these never mix
    // with the half weights of the fused kernel.
    const MelFilterbankTables& t = filterbank_tables<Real>(fb, n_fft, false, device);
    if (hint == nullptr) {
      MelLaunch marker;
      marker.fb = &t;
      marker.framed = true;
      mel_launch_put(key, marker);
    }
    // Two cases are enough because mel_checked_frames let only 1 and 2 through.
    const std::int32_t mode = power == 1.0 ? 1 : 2;
    // An odd frame cannot be read as whole sample pairs, so it takes the full-length real
    // transform.
    if (n_fft % 2 != 0) {
      framed_mel_rfft<Real>(x, out, batch, length, frames, plan, mode, n_mels, win, t.lo, t.off,
                            t.w, device, stream, io);
    } else {
      framed_mel_pair_fft<Real>(x, out, batch, length, frames, plan, mode, n_mels, win, t.lo, t.off,
                                t.w, device, stream, io);
    }
    return;
  }

  MelLaunch launch;
  if constexpr (kDouble<Real>) {
    launch.entry.window = window_table_f64(window, n_fft);
    launch.entry.twiddles = split_twiddle_table_f64(n_fft);
  } else {
    launch.entry.window =
        paired_half<Real>(call) ? window_table_f16(window, n_fft) : window_table_f32(window, n_fft);
    launch.entry.twiddles = split_twiddle_table_f32(n_fft);
  }
  // The table is taken before the launch is stored, since a cache lookup dereferences fb.
  launch.fb = &filterbank_tables<Real>(fb, n_fft, half_storage<Real>(call), device);
  const int esz = plan.prec == Precision::kHalf ? 4 : (plan.prec == Precision::kFloat ? 8 : 16);
  const int bytes = plan.mel_smem_bytes(!is_pow2(n_fft), esz);
  // Stands before get_function, so a size that is refused here never reaches kernel generation.
  check_shared_limit(static_cast<std::uint64_t>(bytes), dev, "mel: n_fft");
  const kernel_function_t fn = get_function(
      mel_kernel_key(plan, device), dev, [&plan] { return mel_kernel_source(plan); }, "wispen_mel");
  const bool frame_pair = plan.core == FrameCore::kMixed && plan.two_for_one;
  launch.entry.function = fn;
  // Both forms round up so that the last frames get a block. With 101 frames, a frame pair needs
  // 102 / 2 = 51 blocks, the last with one real frame; otherwise 4 frames per block need 104 / 4 =
  // 26.
  launch.entry.grid_x = frame_pair ? (frames + 1) / 2 : (frames + plan.fpb - 1) / plan.fpb;
  launch.entry.threads = plan.tpf * plan.fpb;
  launch.entry.shared_bytes = bytes;
  launch.entry.frames = frames;
  // Stored only once function, tables and grid are complete, so another thread cannot pick up a
  // partial launch. The launch below uses the local copy and does not depend on the cache.
  if (hint == nullptr) mel_launch_put(key, launch);
  launch_fused<Real>(launch, x, out, batch, length, stream);
}

// The definitions are in this source file, so both precisions are instantiated here for other
// callers to link against.
template FramePlan mel_plan<double>(const MelCall&, const WindowArg&, bool, device_handle_t,
                                    const ShapeHint&);
template FramePlan mel_plan<float>(const MelCall&, const WindowArg&, bool, device_handle_t,
                                   const ShapeHint&);
template void mel_core<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                               const FilterBankView&, std::int32_t, std::int32_t, bool, double,
                               std::string_view, double, const WindowArg&, bool, std::int32_t,
                               stream_t, const ShapeHint*, bool);
template void mel_core<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, const FilterBankView&,
                              std::int32_t, std::int32_t, bool, double, std::string_view, double,
                              const WindowArg&, bool, std::int32_t, stream_t, const ShapeHint*,
                              bool);

}  // namespace wispen
