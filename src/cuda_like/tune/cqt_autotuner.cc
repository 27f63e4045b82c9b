// The CQT autotuner over the shared timing protocol of the autotuners.
#include "cuda_like/tune/cqt_autotuner.h"

#include "cuda_like/ops/cqt/cqt_driver.h"
#include "cuda_like/tune/autotuners.h"

namespace wispen {

template <typename Real>
CqtTuneResult cqt_autotune(devptr_t x, std::int64_t batch, std::int64_t length,
                           std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                           std::int32_t n_bins, std::int64_t frames, std::string_view output,
                           double eps, std::int32_t device, int iters, int warmup) {
  constexpr std::int64_t kComplexBytes = sizeof(Real) == 8 ? 16 : 8;
  // Refusals every candidate would meet are raised here, as cqt_resident raises them, not
  // turned into skipped candidates.
  cqt_checked_levels(batch, length, n_levels, plan, n_bins, frames);
  // Sized for complex output whatever the kind: the largest the core writes.
  const DeviceBuffer out = tune_scratch_block({n_bins, frames, batch, kComplexBytes});
  const std::vector<ShapeHint> candidates{ShapeHint{0, 0, 0, 0, 0}, ShapeHint{0, 0, 0, 1, 0}};
  const TuneResult best =
      tune_candidates(device, candidates, iters, warmup, [&](const ShapeHint& hint) {
        // Input and output in full precision (flags 1, 1), as the resident CQT runs them.
        if constexpr (sizeof(Real) == 8) {
          cqt_core_f64(x, out.p, batch, length, n_levels, plan, taps, n_bins, frames, output, eps,
                       device, nullptr, 1, 1, &hint);
        } else {
          cqt_core_f32(x, out.p, batch, length, n_levels, plan, taps, n_bins, frames, output, eps,
                       device, nullptr, 1, 1, &hint);
        }
      });
  return CqtTuneResult{best.hint.core, best.ms};
}

template CqtTuneResult cqt_autotune<double>(devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                            const std::vector<CqtOctave>&, devptr_t, std::int32_t,
                                            std::int64_t, std::string_view, double, std::int32_t,
                                            int, int);
template CqtTuneResult cqt_autotune<float>(devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                           const std::vector<CqtOctave>&, devptr_t, std::int32_t,
                                           std::int64_t, std::string_view, double, std::int32_t,
                                           int, int);

}  // namespace wispen
