// The autotuners' candidate lists, timing protocol and the four tuners whose drivers exist.
#include "cuda_like/tune/autotuners.h"

#include <algorithm>
#include <array>
#include <exception>
#include <initializer_list>
#include <span>

#include "codegen/kernels/fft_radix_plan.h"
#include "common/modes/output_kind.h"
#include "common/modes/precision.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/istft/istft_driver.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "cuda_like/pow2.h"
#include "cuda_like/routes.h"

namespace wispen {
namespace {

// Finds the fastest launch configuration of an STFT, inverse STFT, complex FFT or real FFT by
// running the candidates on the device. Each tuner first turns away shapes it does not tune, then
// allocates scratch output, builds a candidate list and passes both to tune_candidates through a
// lambda that calls the driver with one hint. tune_candidates warms up, times and compares the
// candidates. Errors raised before that call reach the caller, while standard exceptions inside it
// only drop the candidate concerned.
constexpr int kFlushFills = 100;      // flushes between the warm-up timing and the measured run
constexpr float kMeasuredMs = 25.0f;  // work the measured run is sized to

// Iterations of the measured run: about 25 ms of work after a first timing t1, at most iters
// and at least one.
int measured_iterations(float t1, int iters) {
  int n = iters;
  if (t1 > 0.0f) {
    const float q = kMeasuredMs / t1;
    // The comparison is made in float before the cast, since a tiny t1 gives a quotient too large
    // for int. With iters 100, a t1 of 0.5 ms gives q = 50 and 50 iterations; with iters 20 it
    // gives 20.
    n = q >= static_cast<float>(iters) ? iters : static_cast<int>(q);
  }
  // A t1 of 40 ms gives q = 0.625, which truncates to 0 and is raised to 1 here. An iters of 0 or
  // less also ends up as 1.
  return std::max(std::min(n, iters), 1);
}

}  // namespace

DeviceBuffer tune_scratch_block(std::initializer_list<std::int64_t> dims) {
  const std::uint64_t bytes =
      checked_numel(std::span<const std::int64_t>(dims.begin(), dims.size()));
  // A zero dimension, such as an empty batch, makes the product 0, which becomes a request for 1
  // byte. The dimensions must include the element size, because the product is taken as bytes.
  return DeviceBuffer(
      device_acquire(static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1)), nullptr),
      nullptr);
}

std::vector<std::int32_t> fft_split_candidates(std::int32_t n) {
  std::vector<std::int32_t> out;
  // For n = 8 this gives 4 and 8; for n = 2 the list stays empty.
  if (is_pow2(n)) {
    for (const std::int32_t e : {4, 8, 16, 32}) {
      if (e <= n) out.push_back(e);
    }
    return out;
  }
  // Zero is divisible by every i, so without this test n = 0 would pass the divisor check below.
  if (n < 1) return out;
  // Divisors are tried in ascending order and the search stops at five hits, so the smallest
  // usable ones are kept. For n = 60 the first ones tried are 4, 5, 6, 10 and 12.
  for (std::int32_t i = 4; i <= 32 && out.size() < 5; ++i) {
    if (n % i != 0) continue;
    int e = 0;
    std::vector<int> sequence;
    // Only the yes or no answer is used; e and sequence are discarded.
    if (find_split_with_small_radices(n, i, i, e, sequence)) out.push_back(i);
  }
  return out;
}

// Builds the list in a fixed order, which matters because ties go to the earlier entry. Before the
// split and variant entries there are ten: the automatic hint, seven pairs of tpf and fpb, and two
// with fpb 1 and 4. Each split from fft_split_candidates then adds two more.
std::vector<ShapeHint> fft_tune_candidates(std::int32_t n, bool half) {
  std::vector<ShapeHint> out{ShapeHint{}};
  for (const std::int32_t tpf : {0, 64, 128, 256}) {
    for (const std::int32_t fpb : {0, 2}) {
      // Leaves out the pair that would fix nothing but core 1.
      if (tpf == 0 && fpb == 0) continue;
      out.push_back(ShapeHint{0, fpb, tpf, 1, 0});
    }
  }
  out.push_back(ShapeHint{0, 1, 0, 1, 0});
  out.push_back(ShapeHint{0, 4, 0, 1, 0});
  for (const std::int32_t s : fft_split_candidates(n)) {
    for (const std::int32_t fpb : {0, 2}) out.push_back(ShapeHint{s, fpb, 0, 2, 0});
  }
  // The n >= 1 test comes first so that rader_scratch_elems is not called with a zero or negative
  // length.
  const bool no_rader = n >= 1 && rader_scratch_elems(n) == 0;
  if (no_rader) out.push_back(ShapeHint{0, 0, 0, 1, 4});
  // For n = 75 variant 1 is offered, and variant 5, which sets the bits of 1 and 4 together, only
  // if variant 4 was offered as well.
  if (n >= 1 && n % 25 == 0) {
    out.push_back(ShapeHint{0, 0, 0, 1, 1});
    if (no_rader) out.push_back(ShapeHint{0, 0, 0, 1, 5});
  }
  if (half) out.push_back(ShapeHint{0, 0, 0, 2, 2});
  out.push_back(ShapeHint{0, 0, 0, 2, 8});
  return out;
}

std::vector<ShapeHint> framed_tune_candidates() {
  return {ShapeHint{}, ShapeHint{0, 0, 64, 0, 0}, ShapeHint{0, 0, 128, 0, 0},
          ShapeHint{0, 0, 256, 0, 0}, ShapeHint{0, 0, 0, 0, 4}};
}

std::vector<ShapeHint> istft_tune_candidates() {
  return {ShapeHint{}, ShapeHint{0, 0, 64, 0, 0}, ShapeHint{0, 0, 128, 0, 0},
          ShapeHint{0, 0, 256, 0, 0}, ShapeHint{0, 0, 512, 0, 0}};
}

TuneResult tune_candidates(int device, const std::vector<ShapeHint>& candidates, int iters,
                           int warmup, const std::function<void(const ShapeHint&)>& run) {
  TuneResult best;
  for (const ShapeHint& candidate : candidates) {
    // The try sits inside the loop, so one failure costs one candidate. Fetching the flush buffer
    // is inside it too, so a failed allocation also counts as a failed candidate.
    try {
      const TimedRun timed{l2_flush_buffer(device), [&run, &candidate] { run(candidate); }};
      timed.run();  // the warm-up also compiles the candidate's kernels on a cache miss
      // Drains the warm-up launch, so that its work is finished before the first timing is
      // enqueued.
      WISPEN_CHECK_GPU(kTuneSource, 107, streamSynchronize(nullptr));
      // At least one iteration is forced, because with none time_candidate_ms would return 1e30,
      // which says nothing about how long a launch takes.
      const float t1 = time_candidate_ms(timed, std::max(warmup, 1));
      const int n = measured_iterations(t1, iters);
      // The fills are only enqueued, not waited for. The measured run goes onto the same stream
      // behind them, and its own synchronisation covers them.
      for (int i = 0; i < kFlushFills; ++i) {
        WISPEN_CHECK_GPU(kTuneSource, 137,
                         memsetD8Async(timed.fl.buf->p, 0, timed.fl.bytes, nullptr));
      }
      const float t2 = time_candidate_ms(timed, n);
      // The first timing counts as well, so a candidate can win on t1. Both timings must succeed,
      // though: if the second throws, t1 is lost with the candidate.
      const float ms = std::min(t1, t2);
      if (ms < best.ms) best = TuneResult{candidate, ms};
    } catch (const std::exception&) {
      // A failing candidate (refused arguments, compile or launch failure) is skipped.
    }
  }
  return best;
}

// Parsing the output kind, counting frames and planning happen before the candidate loop, so bad
// arguments raise to the caller instead of failing every candidate silently.
template <typename Real>
std::optional<TuneResult> stft_autotune(devptr_t x, std::int64_t batch, std::int64_t length,
                                        std::int32_t n_fft, std::int32_t hop, bool center,
                                        std::string_view output, double eps,
                                        const WindowArg& window, bool half, std::int32_t device,
                                        int iters, int warmup, bool pair) {
  if constexpr (sizeof(Real) == 8) half = pair = false;
  const auto kind = static_cast<int>(parse_output_kind(output));
  const std::int32_t pad = center ? n_fft / 2 : 0;
  const std::int32_t frames = padded_frame_count(length, n_fft, hop, pad, "stft");
  const device_handle_t dev = ensure_device(device);
  // Planned with the automatic hint just to learn which core the shape takes; the plan itself is
  // not used for the runs.
  const FramePlan plan =
      make_stft_frame_plan(tune_instance_precision<Real>(), n_fft, hop, pad,
                           static_cast<int>(length), frames, kind, eps, dev, ShapeHint{});
  if (plan.core == FrameCore::kFourStep) return std::nullopt;
  // For n_fft 1024, complex float output, 100 frames and batch 2 this is 513 × 2 × 4 × 100 × 2 =
  // 820,800 bytes. A real-valued kind needs half of that.
  const DeviceBuffer out = tune_scratch_block(
      {n_fft / 2 + 1, kind == 0 ? 2 : 1, tune_real_bytes<Real>(half), frames, batch});
  const std::vector<ShapeHint> candidates =
      is_pow2(n_fft) ? frame_tune_candidates(n_fft) : framed_tune_candidates();
  return tune_candidates(device, candidates, iters, warmup, [&](const ShapeHint& hint) {
    stft_core<Real>(x, out.p, batch, length, n_fft, hop, center, output, eps, window, half, device,
                    nullptr, &hint, pair);
  });
}

template <typename Real>
std::optional<TuneResult> istft_autotune(devptr_t z, std::int64_t batch, std::int32_t bins,
                                         std::int32_t frames, std::int64_t sb, std::int64_t sk,
                                         std::int64_t st, std::int32_t n_fft, std::int32_t hop,
                                         bool center, const WindowArg& window, bool half,
                                         std::int32_t device, int iters, int warmup) {
  if constexpr (sizeof(Real) == 8) half = false;
  const device_handle_t dev = ensure_device(device);
  if (!route_fits_smem(n_fft, tune_instance_precision<Real>(), dev)) return std::nullopt;
  // Sized like the driver's natural output; shapes the driver refuses fail every candidate.
  const std::int64_t samples =
      std::max<std::int64_t>(static_cast<std::int64_t>(frames - 1) * hop + n_fft, 0);
  // With 100 frames, hop 256 and n_fft 1024 there are 99 × 256 + 1024 = 26,368 samples. The clamp
  // to 0 matters for zero frames with a hop above n_fft, where the negative count would make
  // tune_scratch_block refuse.
  const DeviceBuffer out = tune_scratch_block({samples, tune_real_bytes<Real>(half), batch});
  return tune_candidates(device, istft_tune_candidates(), iters, warmup,
                         [&](const ShapeHint& hint) {
                           istft_core<Real>(z, out.p, batch, bins, frames, sb, sk, st, n_fft, hop,
                                            center, 0, window, half, device, nullptr, &hint);
                         });
}

template <typename Real>
std::optional<FftTuneResult> fft_autotune(devptr_t x, std::int64_t batch, std::int32_t n, bool half,
                                          std::int32_t device, int iters, int warmup, bool pair) {
  constexpr bool kDouble = sizeof(Real) == 8;
  if constexpr (kDouble) half = pair = false;
  constexpr std::int64_t kCplx = kDouble ? 16 : 8;
  // The limit is on n itself: a float transform of 16384 points is still tuned, one of 32768 is
  // not.
  if (is_pow2(n) && n >= (kDouble ? 16384 : 32768)) return std::nullopt;
  if (!is_pow2(n) && n > 8192) {
    const device_handle_t dev = ensure_device(device);
    // For n = 10000 in float this is (10000 + 625 + 1) × 8 = 85,008 bytes, and twice that in
    // double. The sum is widened first so that it cannot overflow 32 bits.
    const std::int64_t need = (static_cast<std::int64_t>(n) + n / 16 + 1) * kCplx;
    if (need > max_shared_per_block(dev)) return std::nullopt;
  }
  if (n < 4 || needs_bluestein(n)) return std::nullopt;
  const DeviceBuffer out = tune_scratch_block({n, batch, half ? 4 : kCplx});
  const std::vector<ShapeHint> candidates = fft_tune_candidates(n, half);
  FftTuneResult result;
  // The directions are tuned separately over the same candidates, so they may end with different
  // winners. Both read x and write to the same scratch block.
  for (const bool inverse : {false, true}) {
    (inverse ? result.inverse : result.forward) =
        tune_candidates(device, candidates, iters, warmup, [&](const ShapeHint& hint) {
          fft_c2c_enqueue<Real>(x, out.p, static_cast<std::uint64_t>(batch), n, inverse, half,
                                device, nullptr, &hint, pair);
        });
  }
  return result;
}

template <typename Real>
std::optional<FftTuneResult> rfft_autotune(devptr_t x, std::int64_t batch, std::int32_t n,
                                           bool half, std::int32_t device, int iters, int warmup) {
  constexpr bool kDouble = sizeof(Real) == 8;
  if constexpr (kDouble) half = false;
  if (n < 4 || needs_bluestein(n)) return std::nullopt;
  // An odd length cannot be halved, so it is tuned at full length, and only where
  // coop_rader_eligible accepts it.
  if (n % 2 != 0 && !coop_rader_eligible(n, kDouble)) return std::nullopt;
  if (is_pow2(n) && n / 2 >= (kDouble ? 8192 : 16384)) return std::nullopt;
  // The limit applies to half the length: n = 16380 gives 8190 and goes on, n = 16386 gives 8193
  // and has no result.
  if (n % 2 == 0 && !is_pow2(n) && n / 2 > 8192) return std::nullopt;
  const auto elem = tune_real_bytes<Real>(half);
  const DeviceBuffer spectrum = tune_scratch_block({n / 2 + 1, 2, elem, batch});
  const DeviceBuffer signal = tune_scratch_block({n, elem, batch});
  // An even n takes the candidates of n / 2 points, so n = 1000 uses the list for 500. Passing
  // false keeps variant 2 out even when half storage is on.
  const std::vector<ShapeHint> candidates = fft_tune_candidates(n % 2 != 0 ? n : n / 2, false);
  FftTuneResult result;
  result.forward = tune_candidates(device, candidates, iters, warmup, [&](const ShapeHint& hint) {
    rfft_enqueue<Real>(x, spectrum.p, static_cast<std::uint64_t>(batch), n, false, half, device,
                       nullptr, &hint);
  });
  // Has to follow the forward tuning, because it reads the spectrum block those runs filled; the
  // caller supplies only the real signal.
  result.inverse = tune_candidates(device, candidates, iters, warmup, [&](const ShapeHint& hint) {
    rfft_enqueue<Real>(spectrum.p, signal.p, static_cast<std::uint64_t>(batch), n, true, half,
                       device, nullptr, &hint);
  });
  return result;
}

// The template bodies are visible only in this source file, so other callers link against these
// explicit instances. A changed tuner signature must be repeated here, and a new Real type needs
// its own line below.
#define WISPEN_AUTOTUNE_INSTANCES(Real)                                                           \
  template std::optional<TuneResult> stft_autotune<Real>(                                         \
      devptr_t, std::int64_t, std::int64_t, std::int32_t, std::int32_t, bool, std::string_view,   \
      double, const WindowArg&, bool, std::int32_t, int, int, bool);                              \
  template std::optional<TuneResult> istft_autotune<Real>(                                        \
      devptr_t, std::int64_t, std::int32_t, std::int32_t, std::int64_t, std::int64_t,             \
      std::int64_t, std::int32_t, std::int32_t, bool, const WindowArg&, bool, std::int32_t, int,  \
      int);                                                                                       \
  template std::optional<FftTuneResult> fft_autotune<Real>(devptr_t, std::int64_t, std::int32_t,  \
                                                           bool, std::int32_t, int, int, bool);   \
  template std::optional<FftTuneResult> rfft_autotune<Real>(devptr_t, std::int64_t, std::int32_t, \
                                                            bool, std::int32_t, int, int);
WISPEN_AUTOTUNE_INSTANCES(double)
WISPEN_AUTOTUNE_INSTANCES(float)
#undef WISPEN_AUTOTUNE_INSTANCES

}  // namespace wispen
