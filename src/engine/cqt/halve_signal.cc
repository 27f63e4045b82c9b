// Decimation split over the pool by output sample. The first 16 outputs of a row and those from
// S on check their input indices (terms outside the row are skipped, the rest summed with fused
// multiply-adds); the interior outputs, whose 33 inputs all lie inside the row, sum rounded
// products in increasing tap order without checks. The transpose fuses its sums from zero in
// increasing tap order. Built with -ffp-contract=off: these orders decide the rounding.
#include "engine/cqt/halve_signal.h"

#include <algorithm>
#include <cmath>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "engine/cqt/cqt_banks.h"

namespace wispen {

std::span<const std::int64_t> level_lengths(std::int64_t length, std::int32_t n_levels,
                                            std::int64_t* storage) {
  for (std::int32_t k = 0; k < n_levels; ++k)
    storage[k] = k == 0 ? length : (storage[k - 1] + 1) / 2;
  return {storage, static_cast<std::size_t>(std::max(n_levels, 0))};
}

template <class Real>
void halve_signal(const Real* x, std::int64_t rows, std::int64_t L, const Real* h, Real* y) {
  const std::int64_t M = (L + 1) / 2;
  const std::int64_t E = std::min<std::int64_t>(M, 16);
  const std::int64_t S = std::max(E, std::min((L - 32) / 2, M));
  parallel_for_range(rows * M, 4096, effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t item = begin; item < end; ++item) {
                         const std::int64_t b = item / M;
                         const std::int64_t j = item % M;
                         const Real* row = x + b * L;
                         Real acc = h[32] * row[2 * j];
                         if (j < E || j >= S) {
                           for (std::int32_t k = 1; k < 64; k += 2) {
                             const std::int64_t n = 2 * j + k - 32;
                             if (n >= 0 && n < L) acc = std::fma(h[k], row[n], acc);
                           }
                         } else {
                           const Real* base = row + 2 * j - 32;
                           for (std::int32_t k = 1; k < 64; k += 2) acc += h[k] * base[k];
                         }
                         y[item] = acc;
                       }
                     });
}

template <class Real>
void halve_signal_adjoint(const Real* g, std::int64_t rows, std::int64_t L, const Real* h,
                          Real* dx) {
  const std::int64_t M = (L + 1) / 2;
  parallel_for_range(rows * L, 4096, effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t item = begin; item < end; ++item) {
                         const std::int64_t b = item / L;
                         const std::int64_t n = item % L;
                         const Real* row = g + b * M;
                         if (n % 2 == 0) {
                           dx[item] = h[32] * row[n / 2];
                           continue;
                         }
                         Real acc = 0;
                         for (std::int32_t k = 1; k < 64; k += 2) {
                           const std::int64_t j = (n + 32 - k) / 2;
                           if (j >= 0 && j < M) acc = std::fma(h[k], row[j], acc);
                         }
                         dx[item] = acc;
                       }
                     });
}

template void halve_signal<double>(const double*, std::int64_t, std::int64_t, const double*,
                                   double*);
template void halve_signal<float>(const float*, std::int64_t, std::int64_t, const float*, float*);
template void halve_signal_adjoint<double>(const double*, std::int64_t, std::int64_t, const double*,
                                           double*);
template void halve_signal_adjoint<float>(const float*, std::int64_t, std::int64_t, const float*,
                                          float*);

}  // namespace wispen
