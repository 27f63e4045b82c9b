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
#include <limits>
#include <memory>
#include <numbers>

#include "common/os/cpu_caches.h"
#include "engine/base/batch_tasks.h"
#include "engine/base/fft_scratch.h"
#include "engine/base/table_cache.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/plan.h"
#include "engine/simd/complex_lanes.h"

namespace wispen {

namespace {

// Columns per block, the same in both precisions (measured against 8 and 32).
inline constexpr std::int32_t kBlock = 16;

// Rows of n1 roots exp(σ2πi·(row·factor)·k1/n), the exponent reduced mod n exactly.
void fill_roots(double* table, std::int64_t rows, std::int64_t factor, std::int32_t n1,
                std::int32_t n, bool inverse) {
  const double step = (inverse ? 2.0 : -2.0) * std::numbers::pi / n;
  for (std::int64_t row = 0; row < rows; ++row) {
    const std::int64_t base = (row * factor) % n;
    for (std::int64_t k1 = 0; k1 < n1; ++k1) {
      const double angle = static_cast<double>((base * k1) % n) * step;
      table[2 * (row * n1 + k1)] = std::cos(angle);
      table[2 * (row * n1 + k1) + 1] = std::sin(angle);
    }
  }
}

template <class Real>
std::unique_ptr<BlockedPlan<Real>> build_blocked_plan(std::int32_t n, bool inverse) {
  auto plan = std::make_unique<BlockedPlan<Real>>();
  const std::int32_t n1 = blocked_first_factor(n);
  const std::int32_t n2 = n / n1;
  plan->n1 = n1;
  plan->n2 = n2;
  const std::int64_t blocks = (n2 + kBlock - 1) / kBlock;
  plan->coarse.resize(2 * std::size_t(blocks) * n1);
  plan->fine.resize(2 * std::size_t(kBlock) * n1);
  fill_roots(plan->coarse.data(), blocks, kBlock, n1, n, inverse);
  fill_roots(plan->fine.data(), kBlock, 1, n1, n, inverse);
  return plan;
}

template <class Real>
const BlockedPlan<Real>* cached_blocked_plan(std::int32_t n, bool inverse) {
  using Cache = TableCache<std::uint64_t, BlockedPlan<Real>>;
  static Cache* cache = new Cache([](const BlockedPlan<Real>& p) {
    return vector_bytes(p.coarse, p.fine);
  });  // never destroyed: plans outlive every thread
  thread_local LastHit<std::uint64_t, BlockedPlan<Real>> slot;
  const std::uint64_t key =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * 2u + (inverse ? 1u : 0u);
  return cached_lookup(*cache, slot, key, [&] { return build_blocked_plan<Real>(n, inverse); });
}

// to[k] = from[k]·coarse[k]·fine[k] for k < count, complex values as interleaved reals; the
// twiddle is formed in double and rounded once. Whole vectors first, the last values one by one.
template <class Real>
void multiply_twiddles(const Real* __restrict from, const double* __restrict coarse,
                       const double* __restrict fine, std::int32_t count, Real* __restrict to) {
  using simd::cmul_interleaved;
  using simd::load;
  std::int32_t k = 0;
  if constexpr (sizeof(Real) == 8) {
    for (; k + 2 <= count; k += 2) {
      const __m256d w = cmul_interleaved(load(coarse + 2 * k), load(fine + 2 * k));
      simd::store(to + 2 * k, cmul_interleaved(load(from + 2 * k), w));
    }
  } else {
    for (; k + 4 <= count; k += 4) {
      const __m256d lo = cmul_interleaved(load(coarse + 2 * k), load(fine + 2 * k));
      const __m256d hi = cmul_interleaved(load(coarse + 2 * k + 4), load(fine + 2 * k + 4));
      simd::store(to + 2 * k, cmul_interleaved(load(from + 2 * k), simd::round_to_float(lo, hi)));
    }
  }
  for (; k < count; ++k) {
    const double p = coarse[2 * k], q = coarse[2 * k + 1];
    const double u = fine[2 * k], v = fine[2 * k + 1];
    const Real c = static_cast<Real>(p * u - q * v), d = static_cast<Real>(p * v + q * u);
    const Real a = from[2 * k], b = from[2 * k + 1];
    to[2 * k] = a * c - b * d;
    to[2 * k + 1] = a * d + b * c;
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

// Copies a tile of 4 × 4 values: to[r·to_step + c] = from[c·from_step + r].
template <class Real>
inline void transpose_tile(const std::complex<Real>* from, std::int64_t from_step,
                           std::complex<Real>* to, std::int64_t to_step) {
  simd::transpose_tile4(reinterpret_cast<const Real*>(from), from_step, reinterpret_cast<Real*>(to),
                        to_step);
}

// Tiles of 4 × 4 values for both precisions.
inline constexpr int kTile = 4;

// Moves count columns of len values between a matrix of row stride `stride` and contiguous rows
// of pitch `pitch`: gathering reads the matrix's columns into the rows, scattering writes them
// back. Only the matrix side is strided, so only its rows are prefetched.
template <bool kGather, class C>
void move_columns(const C* __restrict from, C* __restrict to, std::int64_t stride,
                  std::int32_t count, std::int32_t len, std::int64_t pitch) {
  const auto prefetch_matrix_row = [&](std::int32_t i) {
    if (i + kPrefetchRows >= len) return;
    const C* row = (kGather ? from : to) + (i + kPrefetchRows) * stride;
    prefetch_span(row, sizeof(C) * count, !kGather);
  };
  const std::int32_t whole = count % kTile == 0 ? len - len % kTile : 0;
  for (std::int32_t i = 0; i < whole; i += kTile) {
    for (int t = 0; t < kTile; ++t) prefetch_matrix_row(i + t);
    for (std::int32_t b = 0; b < count; b += kTile) {
      if (kGather) {
        transpose_tile(from + i * stride + b, stride, to + b * pitch + i, pitch);
      } else {
        transpose_tile(from + b * pitch + i, pitch, to + i * stride + b, stride);
      }
    }
  }
  for (std::int32_t i = whole; i < len; ++i) {
    prefetch_matrix_row(i);
    for (std::int32_t b = 0; b < count; ++b) {
      if (kGather) {
        move_value(to + b * pitch + i, from + i * stride + b);
      } else {
        move_value(to + i * stride + b, from + b * pitch + i);
      }
    }
  }
}

// dst[b·pitch + i] = src[i·stride + b] for b < count, i < len.
template <class C>
void gather_columns(const C* src, std::int64_t stride, std::int32_t count, std::int32_t len,
                    std::int64_t pitch, C* dst) {
  move_columns<true>(src, dst, stride, count, len, pitch);
}

// The inverse of gather_columns.
template <class C>
void scatter_columns(const C* src, std::int64_t pitch, std::int32_t len, std::int32_t count,
                     std::int64_t stride, C* dst) {
  move_columns<false>(src, dst, stride, count, len, pitch);
}

}  // namespace

std::int32_t blocked_first_factor(std::int32_t n) {
  std::int32_t smaller = 1;
  for (std::int32_t d = 2; std::int64_t(d) * d <= n; ++d) {
    if (n % d == 0) smaller = d;
  }
  return n / smaller;
}

template <class Real>
bool use_blocked_transform(std::int32_t n, std::int64_t level2_bytes) {
  // With 2 MiB of L2 per core (or an unknown L2): double rows of 64 MiB (2^22 values) and more.
  // Below, the planned transform, which runs a long row's steps on the whole pool too
  // (step_slices.h), measured faster on 1, 2, 4 and 8 threads from 2^17 to 2^21 (by 2-25 %); at
  // 2^22 the blocked one was 10-20 % faster on one thread and 1.5-2 times as fast on eight.
  // Float rows there: the planned transform's steps are cheap enough that the strided column
  // moves never paid on one thread (0.6-0.75 from 2^17 to 2^20).
  //
  // With 1 MiB of L2 per core (and 36 MiB of L3, shared), rows of 8 MiB and more whose n has
  // four factors of 2 or more, in both precisions (planned / blocked, several runs, one thread
  // and eight): double 2^19 1.14-1.47 and 1.36-1.38, 2^20 1.21-1.41 and 1.27-1.70, 10^6
  // 1.17-1.55 and 1.41-2.76; float 2^20 1.03-1.56 and 0.80-1.33, 10^6 1.03-1.67 and 1.08-1.10.
  // Shorter rows lose on one thread (double 2^18 0.93-1.19, float 2^19 0.60-0.92). Double rows
  // of mostly odd factors are taken from 8 MiB too (3^12 1.25-1.81 and 1.25-1.43, 2·3^12 1.44
  // and 1.55, 3^11·5 1.34 and 1.13, 7^7 1.18 and 1.16, 3^13 1.49 and 1.73, 3·5^8 1.52 and 1.51;
  // shorter ones lost: 2·3^9·5 0.80, 2·3^8·5 0.64), float ones never (0.39-1.18 on these
  // lengths, 7^7 0.39-0.46).
  //
  // With 512 KiB of L2 per core (and 32 MiB of L3) the planned transform's steps gain little
  // from more threads on long rows, where each step's slices read what other cores wrote, and
  // the blocked transform, whose column blocks stay in one core's L2, takes double rows from
  // 1 MiB and float rows from 2 MiB whose n has four factors of 2 or more (planned / blocked,
  // medians of interleaved calls): double 2^16 one thread 1.17, eight 1.72, sixteen rows from
  // memory 1.36 and 1.50, 3·2^15 1.32 and 2.44; float 2^18 1.50 and 1.71, sixteen rows 1.51 and
  // 1.98, 2^20 1.11 and 1.40, 10^6 1.49 and 1.76. Shorter rows lose on one thread (double 2^15
  // 0.87, float 2^15 to 2^17 0.89-0.95, sixteen float rows of 2^17 from memory 0.69), and so do
  // lengths of mostly odd factors, whose steps do more arithmetic per value moved (one thread:
  // double 2·3^8·5 0.71, float 3^12 0.76), until double rows of 2 MiB and float rows of 8 MiB
  // (float 3^13: 1.22 on one thread, 1.73 on eight).
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  const bool is_double = sizeof(Real) == 8;
  std::int64_t even_min = is_double ? std::int64_t{1} << 26 : kNever;
  std::int64_t mostly_odd_min = even_min;
  if (level2_bytes > 0 && level2_bytes <= (512 << 10)) {
    even_min = is_double ? std::int64_t{1} << 20 : std::int64_t{1} << 21;
    mostly_odd_min = is_double ? std::int64_t{1} << 21 : std::int64_t{1} << 23;
  } else if (level2_bytes > 0 && level2_bytes <= (1 << 20)) {
    even_min = std::int64_t{1} << 23;
    mostly_odd_min = is_double ? even_min : kNever;
  }
  // The size test comes first: every planned batch asks, and short rows must not pay for the
  // factoring.
  const std::int64_t row_bytes = std::int64_t(n) * 2 * std::int64_t(sizeof(Real));
  if (row_bytes < even_min) return false;
  if (row_bytes < mostly_odd_min && n % 16 != 0) return false;
  return is_fast_length(n) && n / blocked_first_factor(n) >= 64;
}

template <class Real>
bool use_blocked_transform(std::int32_t n) {
  return use_blocked_transform<Real>(n, os::level2_cache_bytes());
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
    C* result = columns + B * pitch;
    C* work_a = columns + 2 * B * pitch;
    C* work_b = work_a + pitch;
    for (std::int64_t block = begin; block < end; ++block) {
      const std::int32_t first = static_cast<std::int32_t>(block * B);
      const std::int32_t count = std::min(B, n2 - first);
      gather_columns(in + first, n2, count, n1, pitch, columns);
      for (std::int32_t b = 0; b < count; ++b) {
        const std::int64_t j2 = first + b;
        // Transformed in the scratch and written out once, with the twiddles.
        fft_execute<Real>(columns + b * pitch, result, n1, plan1, inverse, Real(1), work_a, work_b,
                          &none);
        multiply_twiddles(reinterpret_cast<const Real*>(result),
                          plan->coarse.data() + 2 * block * n1,
                          plan->fine.data() + 2 * std::int64_t(b) * n1, n1,
                          reinterpret_cast<Real*>(out + j2 * n1));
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

template bool use_blocked_transform<double>(std::int32_t, std::int64_t);
template bool use_blocked_transform<float>(std::int32_t, std::int64_t);
template bool use_blocked_transform<double>(std::int32_t);
template bool use_blocked_transform<float>(std::int32_t);
template const BlockedPlan<double>* blocked_plan<double>(std::int32_t, bool);
template const BlockedPlan<float>* blocked_plan<float>(std::int32_t, bool);
template void blocked_transform<double>(const std::complex<double>*, std::complex<double>*,
                                        std::int32_t, bool, double);
template void blocked_transform<float>(const std::complex<float>*, std::complex<float>*,
                                       std::int32_t, bool, float);

}  // namespace wispen
