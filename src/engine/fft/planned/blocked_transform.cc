// The blocked transform of one long row. With j = n2·j1 + j2, k = k1 + n1·k2 and w(m) the
// m-th root exp(σ2πi/m),
//   X[k1 + n1·k2] = Σ_j2 w(n2)^(j2·k2) · w(n)^(j2·k1) · Σ_j1 x[n2·j1 + j2] · w(n1)^(j1·k1).
// The first pass takes column j2 of the input (stride n2), transforms it and writes it, times
// the twiddles, as the contiguous output stretch out[n1·j2 + k1]; the second pass takes column
// k1 of that (stride n1), transforms it and writes it back to the same places, which are the
// outputs X[k1 + n1·k2]. Both passes work on blocks of kBlock neighbouring columns, so every
// strided access reads or writes whole cache lines, and no pass needs a row of its own.
#include "engine/fft/planned/blocked_transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include "engine/base/batch_tasks.h"
#include "engine/base/fft_scratch.h"
#include "engine/base/table_cache.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/plan.h"

namespace wispen {

namespace {

// Columns per block, the same in both precisions (measured against 8 and 32).
inline constexpr std::int32_t kBlock = 16;

template <class Real>
std::unique_ptr<BlockedPlan<Real>> build_blocked_plan(std::int32_t n, bool inverse) {
  auto plan = std::make_unique<BlockedPlan<Real>>();
  const std::int32_t n1 = blocked_first_factor(n);
  const std::int32_t n2 = n / n1;
  plan->n1 = n1;
  plan->n2 = n2;
  plan->twiddles.resize(2 * static_cast<std::size_t>(n));
  const double step = (inverse ? 2.0 : -2.0) * std::numbers::pi / n;
  Real* tw = plan->twiddles.data();
  for (std::int64_t j2 = 0; j2 < n2; ++j2) {
    for (std::int64_t k1 = 0; k1 < n1; ++k1) {
      const std::int64_t r = (j2 * k1) % n;
      const double angle = static_cast<double>(r) * step;
      tw[2 * (j2 * n1 + k1)] = static_cast<Real>(std::cos(angle));
      tw[2 * (j2 * n1 + k1) + 1] = static_cast<Real>(std::sin(angle));
    }
  }
  return plan;
}

template <class Real>
const BlockedPlan<Real>* cached_blocked_plan(std::int32_t n, bool inverse) {
  using Cache = TableCache<std::uint64_t, BlockedPlan<Real>>;
  static Cache* cache = new Cache([](const BlockedPlan<Real>& p) {
    return vector_bytes(p.twiddles);
  });  // never destroyed: plans outlive every thread
  thread_local LastHit<std::uint64_t, BlockedPlan<Real>> slot;
  const std::uint64_t key =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * 2u + (inverse ? 1u : 0u);
  return cached_lookup(*cache, slot, key, [&] { return build_blocked_plan<Real>(n, inverse); });
}

// row[k] *= tw[k] for k < count, complex values as interleaved reals.
template <class Real>
void multiply_twiddles(Real* __restrict row, const Real* __restrict tw, std::int32_t count) {
  for (std::int32_t k = 0; k < count; ++k) {
    const Real a = row[2 * k], b = row[2 * k + 1];
    const Real c = tw[2 * k], d = tw[2 * k + 1];
    row[2 * k] = a * c - b * d;
    row[2 * k + 1] = a * d + b * c;
  }
}

// Rows ahead that the column walks prefetch: the lines of a strided walk lie in different
// pages, where the hardware prefetchers do not follow.
inline constexpr std::int32_t kPrefetchRows = 16;

// Copies one complex value as one move (std::complex's own copy moves the parts one by one).
template <class C>
inline void move_value(C* to, const C* from) {
  std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(C));
}

// Prefetches the `bytes` bytes from p on, one touch per cache line.
inline void prefetch_span(const void* p, std::size_t bytes, bool write) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t at = 0; at < bytes; at += 64) {
    if (write) {
      __builtin_prefetch(c + at, 1, 1);
    } else {
      __builtin_prefetch(c + at, 0, 1);
    }
  }
}

// dst[b·len + i] = src[i·stride + b] for b < count, i < len: count columns of a matrix with
// row stride `stride`, gathered as contiguous rows.
template <class C>
void gather_columns(const C* __restrict src, std::int64_t stride, std::int32_t count,
                    std::int32_t len, std::int64_t pitch, C* __restrict dst) {
  for (std::int32_t i = 0; i < len; ++i) {
    if (i + kPrefetchRows < len) {
      prefetch_span(src + (i + kPrefetchRows) * stride, sizeof(C) * count, false);
    }
    const C* from = src + i * stride;
    for (std::int32_t b = 0; b < count; ++b) move_value(dst + b * pitch + i, from + b);
  }
}

// The inverse of gather_columns.
template <class C>
void scatter_columns(const C* __restrict src, std::int64_t pitch, std::int32_t len,
                     std::int32_t count, std::int64_t stride, C* __restrict dst) {
  for (std::int32_t i = 0; i < len; ++i) {
    if (i + kPrefetchRows < len) {
      prefetch_span(dst + (i + kPrefetchRows) * stride, sizeof(C) * count, true);
    }
    C* to = dst + i * stride;
    for (std::int32_t b = 0; b < count; ++b) move_value(to + b, src + b * pitch + i);
  }
}

}  // namespace

std::int32_t blocked_first_factor(std::int32_t n) {
  std::int32_t best = 1;
  for (std::int32_t d = 2; std::int64_t(d) * d <= n; ++d) {
    if (n % d == 0) best = d;
  }
  return best;
}

template <class Real>
bool use_blocked_transform(std::int32_t n) {
  // Double rows of 2 MiB (one core's L2) and more: on one thread level with the planned
  // transform, on three threads faster by 1.3-1.7. Float rows: the planned transform's passes
  // are cheap enough that the column moves do not pay on one thread.
  constexpr std::int64_t kMinBytes = sizeof(Real) == 8 ? std::int64_t{1} << 21 : 0;
  if (kMinBytes == 0 || !is_fast_length(n)) return false;
  if (std::int64_t(n) * 2 * std::int64_t(sizeof(Real)) < kMinBytes) return false;
  return blocked_first_factor(n) >= 64;
}

template <class Real>
const BlockedPlan<Real>* blocked_plan(std::int32_t n, bool inverse) {
  return cached_blocked_plan<Real>(n, inverse);
}

template <class Real>
void blocked_transform(const std::complex<Real>* in, std::complex<Real>* out, std::int32_t n,
                       bool inverse, Real scale) {
  using C = std::complex<Real>;
  constexpr std::int32_t B = kBlock;
  // Every table is fetched here, on the calling thread, whose lookups hold them for the call.
  const BlockedPlan<Real>* plan = blocked_plan<Real>(n, inverse);
  const std::int32_t n1 = plan->n1, n2 = plan->n2;
  const FftPlan<Real>* plan1 = fft_plan<Real>(n1, inverse);
  const FftPlan<Real>* plan2 = fft_plan<Real>(n2, inverse);
  const Real* tw = plan->twiddles.data();
  const FftPremultiplier<Real> none{nullptr, nullptr};
  // Scratch rows sit one odd number of cache lines further apart than their length, so that
  // the rows of a block do not share cache sets.
  const std::int64_t pitch = std::max(n1, n2) + 64 / std::int64_t(sizeof(C)) * 3;
  auto scratch = [pitch]() {
    auto& buffer = thread_fft_scratch<Real>()->buffer;
    const std::size_t reals = 2 * (2 * std::size_t(B) + 2) * std::size_t(pitch);
    if (buffer.size() < reals) buffer.resize(reals);
    return reinterpret_cast<C*>(buffer.data());
  };

  // First pass: n2 columns of n1 points, in blocks of B columns.
  const std::int64_t blocks2 = (n2 + B - 1) / B;
  for_each_block(blocks2, 1, [&](std::int64_t begin, std::int64_t end) {
    C* columns = scratch();
    C* work_a = columns + 2 * B * pitch;
    C* work_b = work_a + pitch;
    for (std::int64_t block = begin; block < end; ++block) {
      const std::int32_t first = static_cast<std::int32_t>(block * B);
      const std::int32_t count = std::min(B, n2 - first);
      gather_columns(in + first, n2, count, n1, pitch, columns);
      for (std::int32_t b = 0; b < count; ++b) {
        const std::int64_t j2 = first + b;
        C* dst = out + j2 * n1;
        fft_execute<Real>(columns + b * pitch, dst, n1, plan1, inverse, Real(1), work_a, work_b,
                          &none);
        multiply_twiddles(reinterpret_cast<Real*>(dst), tw + 2 * j2 * n1, n1);
      }
    }
  });

  // Second pass: n1 columns of n2 points, in blocks of B columns, back to the same places.
  const std::int64_t blocks1 = (n1 + B - 1) / B;
  for_each_block(blocks1, 1, [&](std::int64_t begin, std::int64_t end) {
    C* columns = scratch();
    C* results = columns + B * pitch;
    C* work_a = results + B * pitch;
    C* work_b = work_a + pitch;
    for (std::int64_t block = begin; block < end; ++block) {
      const std::int32_t first = static_cast<std::int32_t>(block * B);
      const std::int32_t count = std::min(B, n1 - first);
      gather_columns(out + first, n1, count, n2, pitch, columns);
      for (std::int32_t b = 0; b < count; ++b) {
        fft_execute<Real>(columns + b * pitch, results + b * pitch, n2, plan2, inverse, scale,
                          work_a, work_b, &none);
      }
      scatter_columns(results, pitch, n2, count, n1, out + first);
    }
  });
}

template bool use_blocked_transform<double>(std::int32_t);
template bool use_blocked_transform<float>(std::int32_t);
template const BlockedPlan<double>* blocked_plan<double>(std::int32_t, bool);
template const BlockedPlan<float>* blocked_plan<float>(std::int32_t, bool);
template void blocked_transform<double>(const std::complex<double>*, std::complex<double>*,
                                        std::int32_t, bool, double);
template void blocked_transform<float>(const std::complex<float>*, std::complex<float>*,
                                       std::int32_t, bool, float);

}  // namespace wispen
