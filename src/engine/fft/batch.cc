// The batched complex FFT front end: path choice and the five batch loops.
// Plans and tables are fetched on the calling thread before a loop starts; each task works in
// its own thread's scratch. Task counts are 64-bit and run in slices of at most INT32_MAX
// tasks, so no row count is ever truncated.

#include "engine/fft/batch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/os/cpu_caches.h"
#include "common/thread_settings.h"
#include "engine/base/batch_tasks.h"
#include "engine/base/fft_scratch.h"
#include "engine/base/path_memo.h"
#include "engine/base/table_cache.h"
#include "engine/fft/bluestein.h"
#include "engine/fft/direct_dft.h"
#include "engine/fft/generic/mixed_radix.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/blocked_transform.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/plan.h"
#include "engine/fft/rader_rows.h"
#include "engine/fft/twiddles.h"
#include "engine/simd/kernel_width.h"
#include "engine/simd/lanes.h"
#include "engine/simd/streaming_copy.h"

namespace wispen {

namespace {

// The constants that differ between the precisions.
template <class Real>
struct Precision;
template <>
struct Precision<double> {
  static constexpr int kLanes = 8;
  static constexpr int64_t kSmallBatch = 2, kLargeBatch = 4;  // the Rader row limits
};
template <>
struct Precision<float> {
  static constexpr int kLanes = 16;
  static constexpr int64_t kSmallBatch = 4, kLargeBatch = 8;
};

template <class Real>
FftPath path_of(int32_t n, int64_t rows) {
  using P = Precision<Real>;
  // Below 16 the direct sums beat every factored form. For odd n up to 31 they beat Bluestein and
  // lane blocks that are at most half full; fuller blocks win again on many rows.
  if (n < 16 || (has_direct_complex_kernel(n) && rows <= P::kLanes / 2)) return FftPath::kDirect;
  // Long Rader primes: two planned transforms of p − 1 instead of Bluestein's two of 2p − 1 or
  // more.
  if (use_rader_rows(n)) return FftPath::kRaderRows;
  const int64_t limit = n < 128 ? P::kSmallBatch : P::kLargeBatch;
  // A Rader prime up to 4096 with a large batch goes to the generic path, and a few rows of it
  // are whole Rader rows where those beat Bluestein's two transforms of at least 2p − 1 points:
  // in double at every such prime from 37 to 4093 (1.0 to 2.7 times as fast, one row), in float
  // where p − 1 is a multiple of 4 (0.8 to 2.1 times; at p − 1 = 2 · odd, 0.6 to 0.9).
  const bool rader_batch = use_rader(n) && n <= 4096 && rows > limit;
  if (use_rader(n) && !rader_batch && (std::is_same_v<Real, double> || (n - 1) % 4 == 0)) {
    return FftPath::kRaderRows;
  }
  if (use_bluestein<Real>(n, rows) && !rader_batch) return FftPath::kBluestein;
  if (is_fast_length(n)) return FftPath::kPlanned;
  return FftPath::kGeneric;
}

template <class Real>
FftPath choose_path(int32_t n, int64_t rows) {
  return remembered_path<FftPath, path_of<Real>>(n, rows);
}

// The radix list and twiddle table of the generic path, kept per thread for the last length;
// the pins keep the table alive while the memo points at it.
struct GenericTables {
  std::vector<int> factors;
  const std::complex<double>* tw = nullptr;
  TablePins pins;
};
inline const GenericTables& generic_tables(int32_t n) {
  thread_local int32_t last_n = -1;
  thread_local GenericTables tables;
  if (n != last_n) {
    last_n = -1;
    TablePins pins;
    {
      PinCapture capture(pins);
      tables.tw = twiddle_table(n).data();
    }
    tables.factors = mixed_radix_factors(n);
    tables.pins = std::move(pins);
    last_n = n;
  }
  return tables;
}

template <class Real>
void grow(AlignedVector<Real>& buffer, size_t reals) {
  if (buffer.size() < reals) buffer.resize(reals);
}

template <class Real>
void direct_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows, int32_t n,
                  bool inverse) {
  const Real scale = inverse ? Real(1.0 / n) : Real(1);
  const int64_t per_task = batch_task_units(rows, n, 16384 / n);
  // Each row is read whole before it is written, so in == out is safe here.
  for_each_block(rows, per_task, [&](int64_t begin, int64_t end) {
    direct_dft_rows<Real>(in + begin * n, out + begin * n, end - begin, n, inverse, scale);
  });
}

// Rows whose transform is a convolution through two planned transforms of an inner length,
// with four scratch rows of that length (Bluestein's chirp and the long Rader primes): the
// inner plans are fetched once, each task works in its thread's scratch. `row_values` is the
// work of one row in values.
template <class Real, class Plan, class Execute>
void convolution_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows,
                       int32_t n, bool inverse, const Plan* plan, int inner, int64_t row_values,
                       Execute execute) {
  using C = std::complex<Real>;
  const auto* forward_inner = fft_plan<Real>(inner, false);
  const auto* inverse_inner = fft_plan<Real>(inner, true);
  const Real scale = inverse ? Real(1.0 / n) : Real(1);
  const int64_t per_task = batch_task_units(rows, row_values, 1);
  for_each_block(rows, per_task, [&](int64_t begin, int64_t end) {
    auto& buffer = thread_fft_scratch<Real>()->buffer;
    grow(buffer, 8 * size_t(inner));
    C* base = reinterpret_cast<C*>(buffer.data());
    for (int64_t j = begin; j < end; ++j) {
      execute(in + j * n, out + j * n, plan, forward_inner, inverse_inner, scale, base,
              base + inner, base + 2 * size_t(inner), base + 3 * size_t(inner));
    }
  });
}

template <class Real>
void bluestein_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows, int32_t n,
                     bool inverse) {
  const auto* plan = bluestein_plan<Real>(n, inverse);
  // A row costs about two m-point transforms and the chirp products: 4m values of work.
  convolution_batch(in, out, rows, n, inverse, plan, plan->m, 4 * int64_t(plan->m),
                    bluestein_execute<Real>);
}

template <class Real>
void rader_rows_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows,
                      int32_t n, bool inverse) {
  const auto* plan = rader_row_plan<Real>(n, inverse);
  convolution_batch(in, out, rows, n, inverse, plan, plan->len, 2 * int64_t(plan->len),
                    rader_row_execute<Real>);
}

// Long rows through the blocked transform: as many rows as threads or more run a row per task
// (its column blocks then run inline, in the task's thread), fewer one after the other, each on
// the whole pool. Either way a row's bits are those of the row alone. Eight threads, 16 rows of
// 2^16 double (blocked where the L2 is small, with the rule at 1 MiB), µs: one after the other
// 2190-2530, a row per task 825-840.
template <class Real>
void blocked_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows, int32_t n,
                   bool inverse) {
  const Real scale = inverse ? Real(1.0 / n) : Real(1);
  auto run_rows = [&](int64_t begin, int64_t end) {
    std::vector<std::complex<Real>> row_copy;
    for (int64_t j = begin; j < end; ++j) {
      const std::complex<Real>* src = in + j * n;
      if (in == out) {
        // The blocked transform reads its input and writes its output as separate rows.
        row_copy.assign(src, src + n);
        src = row_copy.data();
      }
      blocked_transform<Real>(src, out + j * n, n, inverse, scale);
    }
  };
  if (rows >= effective_thread_count()) {
    for_each_block(rows, 1, run_rows);
  } else {
    run_rows(0, rows);
  }
}

// Short rows of batches that lie beyond the last-level cache (see far_rows below) are
// transformed into a scratch row of the thread and streamed out from there. The same kernels on
// the same values: the same bits.
enum class RowOutput { kDirect, kStreamed };

// Rows begin..end-1 through the planned transform, in the given thread's scratch.
template <class Real>
void planned_rows(const std::complex<Real>* in, std::complex<Real>* out, int64_t begin, int64_t end,
                  int32_t n, bool inverse, const FftPlan<Real>* plan,
                  FftThreadScratch<Real>* scratch, RowOutput output = RowOutput::kDirect) {
  using C = std::complex<Real>;
  const Real scale = inverse ? Real(1.0 / n) : Real(1);
  const bool aliased = in == out;
  const bool streamed = output == RowOutput::kStreamed;
  auto& buffer = scratch->buffer;
  grow(buffer, (4 + (aliased ? 2 : 0) + (streamed ? 2 : 0)) * size_t(n));
  C* buf_a = reinterpret_cast<C*>(buffer.data());
  C* buf_b = buf_a + n;
  C* row_copy = buf_a + 2 * size_t(n);
  C* result = row_copy + (aliased ? n : 0);
  const FftPremultiplier<Real> pre{nullptr, nullptr};
  for (int64_t j = begin; j < end; ++j) {
    const C* src = in + j * n;
    if (aliased) {
      // The planned transform reads its input and writes its output as separate rows.
      std::memcpy(static_cast<void*>(row_copy), src, sizeof(C) * n);
      src = row_copy;
    }
    if (!streamed) {
      fft_execute<Real>(src, out + j * n, n, plan, inverse, scale, buf_a, buf_b, &pre);
      continue;
    }
    fft_execute<Real>(src, result, n, plan, inverse, scale, buf_a, buf_b, &pre);
    simd::streaming_copy(result, out + j * n, sizeof(C) * n);
  }
}

std::atomic<int64_t> far_batch_bytes_override{-1};

// Whether the rows of a batch of `rows` rows of n values are streamed out: rows of 4 to 16 KiB
// whose batch (input and output together) takes three quarters of the last-level cache or
// more. Such a batch comes from memory and goes back to it, and every line that a kernel writes
// with ordinary stores is first read in; streamed rows skip that read, at the cost of one copy
// of each row from the scratch. One thread, 8-way L1, 32 MiB L3, ms, direct → streamed, 32 MiB
// of input: double 8192 × 256 9.0 → 5.5, 4096 × 512 8.0 → 6.5, 2048 × 1024 10.0 → 6.9, 5242 ×
// 400 16.0 → 8.6, 4369 × 480 9.3 → 7.1, 2184 × 960 10.1 → 8.0; float 7281 × 576 11.7 → 7.9,
// 4369 × 960 13.3 → 7.7, 4096 × 1024 9.2 → 7.6. Lengths whose own writes already ran at the
// memory's speed lose the copy: double 800 7.3 → 7.6, 1000 7.1 → 7.8; float 1800 7.7 → 8.2,
// 2048 6.5 → 7.2. Smaller batches: double 1000 × 1024 (16 MiB) 4.1 → 3.2, float 1500 × 1024
// (12 MiB) 3.0 → 2.6; at 10 MiB the rows still gain from the cache (double 640 × 1024: 1.9 →
// 2.0), and rows of 32 KiB lost (double 1024 × 2048: 6.4 → 7.5).
//
// That machine had 512 KiB of L2 per core. With 1 MiB of L2 per core, an 8-way L1 and 36 MiB
// of L3, shared, the copy cost more than the reads it saved at every batch from 32 MiB to 128 MiB
// (one thread and eight, direct / streamed time: double 1000 × 1024 0.87 and 0.75, 8000 × 1024
// 0.88 and 0.95, 16000 × 512 0.95; float 2000 × 1024 0.90 and 0.79, 1000 × 2048 0.80 and 0.87,
// 4000 × 512 0.82 and 0.87, 3000 × 1000 0.72 and 0.85), so rows are streamed only where the
// L2 holds 512 KiB or less (or the test hook names a cache size).
template <class Real>
bool far_rows(int64_t rows, int32_t n) {
  const int64_t row_bytes = int64_t(n) * int64_t(sizeof(std::complex<Real>));
  if (row_bytes < 4096 || row_bytes > 16384) return false;
  const int64_t forced = far_batch_bytes_override.load(std::memory_order_relaxed);
  if (forced < 0) {
    const int64_t level2 = os::level2_cache_bytes();
    if (level2 <= 0 || level2 > (512 << 10)) return false;
  }
  const int64_t cache = forced >= 0 ? forced : os::last_level_cache_bytes();
  return cache > 0 && 4 * (2 * rows * row_bytes) >= 3 * cache;
}

template <class Real>
void planned_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows, int32_t n,
                   bool inverse) {
  if (use_blocked_transform<Real>(n)) return blocked_batch(in, out, rows, n, inverse);
  const auto* plan = fft_plan<Real>(n, inverse);
  const int64_t per_task = batch_task_units(rows, n, std::max(16384 / n, 1));
  const RowOutput output = far_rows<Real>(rows, n) ? RowOutput::kStreamed : RowOutput::kDirect;
  for_each_block(rows, per_task, [&](int64_t begin, int64_t end) {
    planned_rows(in, out, begin, end, n, inverse, plan, thread_fft_scratch<Real>(), output);
  });
}

// Whether the `rows` rows of n values at in and at out share any byte.
template <class Real>
bool rows_overlap(const std::complex<Real>* in, const std::complex<Real>* out, int64_t rows,
                  int32_t n) {
  const uintptr_t bytes = uintptr_t(rows) * uintptr_t(n) * sizeof(std::complex<Real>);
  const uintptr_t in_at = reinterpret_cast<uintptr_t>(in),
                  out_at = reinterpret_cast<uintptr_t>(out);
  return in_at < out_at + bytes && out_at < in_at + bytes;
}

// A batch of fewer values than one task holds runs on the calling thread; a short row of the
// planned path then takes some 20 to 80 ns, of which the front end's lookups (path memo, plan
// ring, scratch record, each a thread-local access of its own in this position-independent
// code) took up to a third. This memo answers all of them at once for the last (n, rows,
// direction) of the thread; its pins keep the plan alive from one call to the next. When the
// plan's row is one kernel call at the width the memo was filled at, fft_batch calls that
// kernel itself, before run_batch sets up its frame: one row of 16 points then takes 9 ns in
// double and 7 in float instead of 21 and 19, one of 32 points 21 and 17 instead of 31 and 27.
template <class Real>
struct ShortBatchMemo {
  int32_t n = -1;
  int64_t rows = -1;
  bool inverse = false;
  bool planned = false;  // whether the batch runs as one planned task
  const FftPlan<Real>* plan = nullptr;
  FftThreadScratch<Real>* scratch = nullptr;  // its buffer holds at least 4n reals
  RowKernel<Real> row_kernel = nullptr;       // null: the plan is a schedule of steps
  simd::KernelWidth width = simd::KernelWidth::k256;
  Real scale = 1;
  TablePins pins;
};
template <class Real>
ShortBatchMemo<Real>& short_batch_memo() {
  thread_local ShortBatchMemo<Real> memo;
  return memo;
}

// Runs the batch through the memo's plan when it is a single planned task; false (nothing
// done) when it takes another path or more than one task.
template <class Real>
bool short_planned_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows,
                         int32_t n, bool inverse) {
  if (rows > kMinTaskValues / n) return false;
  ShortBatchMemo<Real>& memo = short_batch_memo<Real>();
  const simd::KernelWidth width = simd::kernel_width();
  if (n != memo.n || rows != memo.rows || inverse != memo.inverse || width != memo.width) {
    memo.n = -1;  // until the plan below is in place
    memo.planned =
        choose_path<Real>(n, rows) == FftPath::kPlanned && !use_blocked_transform<Real>(n);
    memo.plan = nullptr;
    memo.row_kernel = nullptr;
    memo.pins.clear();
    memo.scratch = thread_fft_scratch<Real>();
    if (memo.planned) {
      PinCapture capture(memo.pins);
      memo.plan = fft_plan<Real>(n, inverse);
      grow(memo.scratch->buffer, 4 * size_t(n));
      memo.row_kernel = fft_row_kernel(*memo.plan, n, inverse, inverse, width);
    }
    memo.width = width;
    memo.scale = inverse ? Real(1.0 / n) : Real(1);
    memo.n = n;
    memo.rows = rows;
    memo.inverse = inverse;
  }
  if (!memo.planned) return false;
  planned_rows(in, out, 0, rows, n, inverse, memo.plan, memo.scratch);
  return true;
}

// The batch through the memo's row kernel when the memo holds one for this very call and the
// arrays do not overlap (the kernels take separate rows); false (nothing done) otherwise.
template <class Real>
bool short_row_kernel_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows,
                            int32_t n, bool inverse) {
  const ShortBatchMemo<Real>& memo = short_batch_memo<Real>();
  if (memo.row_kernel == nullptr || n != memo.n || rows != memo.rows || inverse != memo.inverse ||
      memo.width != simd::kernel_width()) {
    return false;
  }
  if (rows_overlap(in, out, rows, n)) return false;
  const Real* src = reinterpret_cast<const Real*>(in);
  Real* dst = reinterpret_cast<Real*>(out);
  Real* scratch_a = memo.scratch->buffer.data();
  Real* scratch_b = scratch_a + 2 * size_t(n);
  for (int64_t j = 0; j < rows; ++j) {
    memo.row_kernel(src + 2 * j * n, dst + 2 * j * n, scratch_a, scratch_b, memo.scale);
  }
  return true;
}

template <class Real>
void generic_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows, int32_t n,
                   bool inverse) {
  using P = Precision<Real>;
  constexpr int L = P::kLanes;
  const GenericTables& tables = generic_tables(n);
  const std::vector<int>& factors = tables.factors;
  const std::complex<double>* tw = tables.tw;
  const Real scale = Real(1.0 / n);
  // n·rows·element size > 24 MiB, without forming the product.
  const int64_t threshold = 25165824 / (int64_t(n) * int64_t(sizeof(std::complex<Real>)));
  large_transform_flag.store(rows > threshold, std::memory_order_relaxed);
  const int64_t groups = (rows + L - 1) / L;
  const int64_t group_values = int64_t(L) * n;
  const int64_t per_task = batch_task_units(
      groups, group_values, static_cast<int32_t>(std::max<int64_t>(16384 / group_values, 1)));
  // Each group reads all its rows before it writes them, so in == out is safe here.
  for_each_block(groups, per_task, [&](int64_t begin, int64_t end) {
    auto* scratch = thread_fft_scratch<Real>();
    const size_t block = size_t(L) * n;
    grow(scratch->buffer, 4 * block);
    Real* a_re = scratch->buffer.data();
    Real* a_im = a_re + block;
    Real* b_re = a_im + block;
    Real* b_im = b_re + block;
    for (int64_t g = begin; g < end; ++g) {
      const int64_t first = g * L;
      const int count = static_cast<int>(std::min<int64_t>(rows - first, L));
      gather_lanes<Real>(in, first, count, n, a_re, a_im);
      const bool in_b =
          mixed_radix_fft<Real>(a_re, a_im, b_re, b_im, n, factors, tw, inverse, &scratch->aux);
      scatter_lanes<Real>(in_b ? b_re : a_re, in_b ? b_im : a_im, out, first, count, n,
                          inverse ? scale : Real(1));
    }
  });
}

template <class Real>
[[gnu::noinline]] void run_batch(const std::complex<Real>* in, std::complex<Real>* out,
                                 int64_t rows, int32_t n, bool inverse) {
  if (rows <= 0) return;
  std::vector<std::complex<Real>> copy;
  if (in != out && rows_overlap(in, out, rows, n)) {
    // Partly overlapping arrays: rows of one task would overwrite another task's input.
    copy.assign(in, in + int64_t(rows) * n);
    in = copy.data();
  }
  if (short_planned_batch(in, out, rows, n, inverse)) return;
  switch (choose_path<Real>(n, rows)) {
    case FftPath::kDirect:
      return direct_batch(in, out, rows, n, inverse);
    case FftPath::kRaderRows:
      return rader_rows_batch(in, out, rows, n, inverse);
    case FftPath::kBluestein:
      return bluestein_batch(in, out, rows, n, inverse);
    case FftPath::kPlanned:
      return planned_batch(in, out, rows, n, inverse);
    case FftPath::kGeneric:
      return generic_batch(in, out, rows, n, inverse);
  }
}

}  // namespace

void set_far_batch_bytes_for_tests(int64_t bytes) {
  far_batch_bytes_override.store(bytes, std::memory_order_relaxed);
}

FftPath fft_batch_path_f64(int32_t n, int64_t rows) {
  return choose_path<double>(n, rows);
}
FftPath fft_batch_path_f32(int32_t n, int64_t rows) {
  return choose_path<float>(n, rows);
}

template <class Real>
void fft_batch(const std::complex<Real>* in, std::complex<Real>* out, int64_t rows, int32_t n,
               bool inverse) {
  if (short_row_kernel_batch(in, out, rows, n, inverse)) return;
  run_batch(in, out, rows, n, inverse);
}

template void fft_batch<double>(const std::complex<double>* in, std::complex<double>* out,
                                int64_t rows, int32_t n, bool inverse);
template void fft_batch<float>(const std::complex<float>* in, std::complex<float>* out,
                               int64_t rows, int32_t n, bool inverse);

}  // namespace wispen
