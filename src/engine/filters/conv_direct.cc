// The direct convolution. The kernel rows are reversed once per call so that each output sample
// is a forward dot product of two contiguous windows (the primitive's fixed lane order decides
// its rounding); kernels of at most 64 taps in all are reversed into a stack array. The grain of
// 32768 / K samples gives each task at most about 32768 multiply-adds.
#include "engine/filters/conv_direct.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "engine/simd/vector_primitives.h"

namespace wispen {
namespace {

inline double dot(const double* a, const double* b, std::int64_t n) {
  return dot_f64(a, b, n);
}
inline float dot(const float* a, const float* b, std::int64_t n) {
  return dot_f32(a, b, n);
}

constexpr std::int64_t kStackTaps = 64;

}  // namespace

template <class Real>
void conv_direct_kernel(const Real* x, const Real* k, std::int64_t rows, std::int64_t krows,
                        std::int64_t L, std::int64_t K, std::int64_t start, std::int64_t out_len,
                        Real* y) {
  if (rows < 1 || out_len < 1) return;
  const std::int64_t taps = krows * K;
  std::array<Real, kStackTaps> local{};
  std::vector<Real> heap;
  Real* reversed = local.data();
  if (taps > kStackTaps) {
    heap.resize(static_cast<std::size_t>(taps));
    reversed = heap.data();
  }
  for (std::int64_t r = 0; r < krows; ++r) {
    for (std::int64_t i = 0; i < K; ++i) reversed[r * K + i] = k[r * K + K - 1 - i];
  }
  const std::int64_t grain = std::max<std::int64_t>(32768 / std::max<std::int64_t>(K, 1), 1);
  parallel_for_range(
      rows * out_len, grain, effective_thread_count(), [&](std::int64_t begin, std::int64_t end) {
        std::int64_t i = begin;
        while (i < end) {
          const std::int64_t r = i / out_len;
          const std::int64_t row_end = std::min(end, (r + 1) * out_len);
          const Real* xr = x + r * L;
          const Real* kr = reversed + (krows > 1 ? r * K : 0);
          Real* yr = y + r * out_len;
          for (; i < row_end; ++i) {
            const std::int64_t j = i - r * out_len;
            const std::int64_t n = start + j;
            const std::int64_t lo = std::max<std::int64_t>(n - L + 1, 0);
            const std::int64_t hi = std::min<std::int64_t>(n, K - 1);
            yr[j] = lo > hi ? Real(0) : dot(xr + n - hi, kr + K - 1 - hi, hi - lo + 1);
          }
        }
      });
}

template void conv_direct_kernel<double>(const double*, const double*, std::int64_t, std::int64_t,
                                         std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                         double*);
template void conv_direct_kernel<float>(const float*, const float*, std::int64_t, std::int64_t,
                                        std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                        float*);

}  // namespace wispen
