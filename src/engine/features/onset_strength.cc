// Onset strength. The clamped differences are summed in a fixed lane order: one four-lane
// accumulator in double, two in float (bins k..k+3 and k+4..k+7 of each step of eight), reduced
// as (lane 0 + lane 2) + (lane 1 + lane 3); leftover bins follow in increasing order.
#include "engine/features/onset_strength.h"

#include <cmath>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "common/work_split.h"

namespace wispen {
namespace {

// Falls and ties give 0, and so does a NaN difference, because it fails the comparison.
template <typename Real>
Real rise(Real now, Real before) {
  const Real d = now - before;
  return d > Real(0) ? d : Real(0);
}

// With K = 11 in float, bins 0 to 7 go through the lanes and bins 8 to 10 are added afterwards.
// Reordering the additions can change the last bits of the result.
template <typename Real>
Real rising_sum(const Real* cur, const Real* prev, std::int32_t K) {
  constexpr int W = sizeof(Real) == 8 ? 4 : 8;
  // In double b is never written and stays zero, so the reduction below can add it for both types.
  Real a[4] = {}, b[4] = {};
  const std::int32_t full = K / W * W;
  for (std::int32_t k = 0; k < full; k += W) {
    for (int l = 0; l < 4; ++l) a[l] += rise(cur[k + l], prev[k + l]);
    if constexpr (W == 8) {
      for (int l = 0; l < 4; ++l) b[l] += rise(cur[k + 4 + l], prev[k + 4 + l]);
    }
  }
  for (int l = 0; l < 4; ++l) a[l] += b[l];
  Real sum = (a[0] + a[2]) + (a[1] + a[3]);
  for (std::int32_t k = full; k < K; ++k) sum += rise(cur[k], prev[k]);
  return sum;
}

}  // namespace

// Rows of S are K bins long and ordered by batch entry, then frame, so the previous frame of row i
// is row i - 1.
template <typename Real>
void onset_strength(const Real* S, std::int64_t B, std::int32_t K, std::int64_t F, Real* y) {
  const std::int64_t items = B * F;
  parallel_for_range(items, chunk_rows(K, items, 1), effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i) {
                         // The first frame of a batch entry has no predecessor; row i - 1 would
                         // belong to the previous entry, or lie before the array for i = 0.
                         if (i % F == 0) {
                           y[i] = Real(0);
                         } else {
                           // Mean over all bins, not only the rising ones: {3, 1, 5, 2} after {1,
                           // 2, 5, 0} rises by 2, 0, 0, 2 and gives 4 / 4 = 1.
                           y[i] = rising_sum(S + i * K, S + (i - 1) * K, K) / static_cast<Real>(K);
                         }
                       }
                     });
}

// A value enters the output twice, as the current value of its own frame and as the earlier value
// of the next. Each task gathers both contributions for its own rows, so no two tasks write the
// same element.
template <typename Real>
void onset_strength_adjoint(const Real* g, const Real* S, std::int64_t B, std::int32_t K,
                            std::int64_t F, Real* dS) {
  const Real kr = static_cast<Real>(K);
  parallel_for_range(B * F, 1, effective_thread_count(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t t = i % F;
      const Real* cur = S + i * K;
      // up and down are zero where the neighbouring frame does not exist, and g[i + 1] is read
      // only while it belongs to the same batch entry.
      const Real up = t > 0 ? g[i] / kr : Real(0);
      const Real down = t + 1 < F ? g[i + 1] / kr : Real(0);
      for (std::int32_t k = 0; k < K; ++k) {
        Real v = 0;
        // The test on t comes first so that the neighbouring row is not read across an entry
        // boundary. Ties give no gradient. A bin with values 1, 2, 4 over three frames gets up -
        // down in the middle frame, while 1, 4, 2 gets only up.
        if (t > 0 && !(cur[k - K] >= cur[k])) v = up;
        if (t + 1 < F && !(cur[k] >= cur[k + K])) v = v - down;
        dS[i * K + k] = v;
      }
    }
  });
}

template void onset_strength<float>(const float*, std::int64_t, std::int32_t, std::int64_t, float*);
template void onset_strength<double>(const double*, std::int64_t, std::int32_t, std::int64_t,
                                     double*);
template void onset_strength_adjoint<float>(const float*, const float*, std::int64_t, std::int32_t,
                                            std::int64_t, float*);
template void onset_strength_adjoint<double>(const double*, const double*, std::int64_t,
                                             std::int32_t, std::int64_t, double*);

}  // namespace wispen
