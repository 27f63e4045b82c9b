// The mel autotuner over the shared timing protocol of the autotuners.
#include "cuda_like/tune/mel_autotuner.h"

#include <vector>

#include "codegen/kernels/frame_plan.h"
#include "cuda_like/ops/mel/mel_driver.h"
#include "cuda_like/routes.h"

namespace wispen {

// Finds the fastest launch shape for a mel spectrogram by running the transform itself on the
// caller's data. Control goes from the argument checks, which also yield the frame count, to a
// plan built with an empty hint; that plan only decides whether there is anything to tune. If
// there is, one scratch output is allocated and tune_candidates drives mel_core through a lambda
// whose calls differ only in the hint.
template <typename Real>
std::optional<TuneResult> mel_autotune(devptr_t x, std::int64_t batch, std::int64_t length,
                                       const FilterBankView& fb, std::int32_t n_fft,
                                       std::int32_t hop, bool center, double power,
                                       std::string_view output, double eps, const WindowArg& window,
                                       bool half, std::int32_t device, int iters, int warmup,
                                       bool pair) {
  constexpr bool kDouble = sizeof(Real) == 8;
  // Cleared before their first use, so that the scratch size and the mel_core calls agree on the
  // flags; in double precision the caller's values have no effect.
  if constexpr (kDouble) half = pair = false;
  // Refusals every candidate would meet are raised here, not turned into skipped candidates.
  const std::int32_t frames =
      mel_checked_frames(fb, batch, length, n_fft, hop, center, power, output, eps);
  const std::int64_t n_mels = fb.rows;
  const device_handle_t dev = ensure_device(device);
  // A power of two has a single set bit: 1024 & 1023 is 0, while 400 & 399 is 384. The result
  // steers both the shared-memory estimate and the choice of candidate list.
  const bool pow2 = (n_fft & (n_fft - 1)) == 0;
  const FramePlan plan = make_mel_frame_plan(
      tune_instance_precision<Real>(), n_fft, hop, center ? n_fft / 2 : 0, static_cast<int>(length),
      frames, mel_kernel_kind(output), eps, static_cast<int>(n_mels), power, dev, ShapeHint{});
  // The framed routes have no launch configuration to tune.
  if (plan.core == FrameCore::kFourStep ||
      plan.mel_smem_bytes(!pow2, kDouble ? 16 : 8) > max_shared_per_block(dev)) {
    return std::nullopt;
  }
  // The candidates write to this one block in turn, as their spectrograms are not returned. It
  // must stay alive until tune_candidates is done, because the lambda captures it by reference.
  const DeviceBuffer out = tune_scratch_block({n_mels, frames, tune_real_bytes<Real>(half), batch});
  const std::vector<ShapeHint> candidates =
      pow2 ? frame_tune_candidates(n_fft) : framed_tune_candidates();
  return tune_candidates(device, candidates, iters, warmup, [&](const ShapeHint& hint) {
    mel_core<Real>(x, out.p, batch, length, fb, n_fft, hop, center, power, output, eps, window,
                   half, device, nullptr, &hint, pair);
  });
}

template std::optional<TuneResult> mel_autotune<double>(devptr_t, std::int64_t, std::int64_t,
                                                        const FilterBankView&, std::int32_t,
                                                        std::int32_t, bool, double,
                                                        std::string_view, double, const WindowArg&,
                                                        bool, std::int32_t, int, int, bool);
template std::optional<TuneResult> mel_autotune<float>(devptr_t, std::int64_t, std::int64_t,
                                                       const FilterBankView&, std::int32_t,
                                                       std::int32_t, bool, double, std::string_view,
                                                       double, const WindowArg&, bool, std::int32_t,
                                                       int, int, bool);

}  // namespace wispen
