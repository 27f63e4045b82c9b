// Front ends of the batched real FFT: the path choice, the copy of an input that overlaps
// the output and the short batches that skip the task machinery. The path bodies live in the files
// of their algorithms (planned_paths.cc, mixed_paths.cc, bluestein_pairs.cc) and in the row
// drivers.
#include "engine/rfft/batch.h"

#include <cstring>
#include <vector>

#include "engine/base/batch_tasks.h"
#include "engine/base/fft_scratch.h"
#include "engine/base/path_memo.h"
#include "engine/base/table_cache.h"
#include "engine/fft/direct_dft.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/rader_rows.h"
#include "engine/rfft/paths.h"
#include "engine/rfft/row_drivers.h"
#include "engine/rfft/support.h"
#include "engine/simd/kernel_width.h"

namespace wispen {
namespace {

using rfft_detail::overlap;
using rfft_detail::row_range;

// The Bluestein pair limits of the precisions.
template <class Real>
struct Front;
template <>
struct Front<double> {
  static constexpr std::int64_t kLimitShort = 2, kLimitLong = 4;
};
template <>
struct Front<float> {
  static constexpr std::int64_t kLimitShort = 4, kLimitLong = 8;
};

template <class Real>
RfftPath path_of(std::int32_t n, std::int64_t rows) {
  const std::int64_t pairs = rows / 2 + rows % 2;
  const std::int64_t limit = n < 128 ? Front<Real>::kLimitShort : Front<Real>::kLimitLong;
  if (is_direct_real_length(n)) return RfftPath::kDirect;
  if (use_rader_rows(n)) return RfftPath::kRaderPairs;
  if (n % 2 == 0 && is_fast_length(n / 2)) return RfftPath::kHalfPlanned;
  // Rader primes up to 4096 with many pairs run faster on the mixed-radix lanes.
  if (use_bluestein<Real>(n, pairs) && !(use_rader(n) && n <= 4096 && pairs > limit)) {
    return RfftPath::kBluesteinPairs;
  }
  if (n % 2 != 0 && is_fast_length(n)) return RfftPath::kPlannedPairs;
  if (n % 2 != 0) return RfftPath::kMixedPairs;
  return RfftPath::kMixedHalf;
}

template <class Real>
RfftPath choose_path(std::int32_t n, std::int64_t rows) {
  return remembered_path<RfftPath, path_of<Real>>(n, rows);
}

// Rows per task of the direct path: a row is about n values of work.
inline std::int64_t direct_rows_per_task(std::int64_t rows, std::int32_t n) {
  return batch_task_units(rows, n, 16384 / n);
}

// A batch of at most kMinTaskValues reals is one task on the calling thread. A single row of
// 16 to 256 points takes some 15 to 200 ns there, and the lookups before its transform (path
// memo, plan ring, twiddle rings, scratch record, each a thread-local access of its own in this
// position-independent code) and the task loop took up to a quarter of it. This memo answers all of
// them at once for the last (n, rows, kernel width) of the thread in each direction (a round trip
// alternates them); its pins keep the tables alive from one call to the next. When the half-length
// transform of a row is one kernel call, the memo holds that kernel, and the entry functions run
// such a batch, and one of the direct path, before forward and inverse set up their frames: one
// 32-point double row then takes 28 ns forward and 29.5 inverse instead of 41 and 43, one 16-point
// row 15.6 instead of 18.2.
template <class Real>
struct ShortBatchMemo {
  std::int32_t n = -1;
  std::int64_t rows = -1;
  simd::KernelWidth width = simd::KernelWidth::k256;
  RfftPath path{};
  rfft_detail::HalfPathTables<Real> tables;   // kHalfPlanned only
  RowKernel<Real> row_kernel = nullptr;       // null: the half row is a schedule of steps
  FftThreadScratch<Real>* scratch = nullptr;  // with a row kernel, at least 6 · n/2 reals
  TablePins pins;
};

inline bool is_short_batch(std::int64_t rows, std::int32_t n) {
  return rows >= 1 && rows <= kMinTaskValues / n;
}

// The thread's memo of the direction, as last filled.
template <class Real>
ShortBatchMemo<Real>& thread_memo(bool inverse) {
  thread_local ShortBatchMemo<Real> memos[2];
  return memos[inverse ? 1 : 0];
}

// The kernel of the memo's half row (null: the row is a schedule of steps). The inverse 16-point
// double row takes the 256-bit form at either width (the same bits): its input, just written by the
// merge in 128- and 256-bit stores, is what the 512-bit form's loads cannot take from the store
// buffer, and an inverse 32-point row ran at 33 ns with it, 29.5 with the 256-bit form.
template <class Real>
RowKernel<Real> half_row_kernel(const FftPlan<Real>& plan, int h, bool inverse,
                                simd::KernelWidth width) {
  const bool narrow = std::is_same_v<Real, double> && inverse && h == 16;
  return fft_row_kernel(plan, h, inverse, inverse, narrow ? simd::KernelWidth::k256 : width);
}

// The thread's memo of the direction, filled for (n, rows) at the current kernel width.
template <class Real>
const ShortBatchMemo<Real>& short_batch_memo(std::int32_t n, std::int64_t rows, bool inverse) {
  ShortBatchMemo<Real>& memo = thread_memo<Real>(inverse);
  const simd::KernelWidth width = simd::kernel_width();
  if (n != memo.n || rows != memo.rows || width != memo.width) {
    memo.n = -1;  // until the tables below are in place
    memo.path = choose_path<Real>(n, rows);
    memo.tables = {};
    memo.row_kernel = nullptr;
    memo.pins.clear();
    memo.scratch = thread_fft_scratch<Real>();
    if (memo.path == RfftPath::kHalfPlanned) {
      PinCapture capture(memo.pins);
      memo.tables = rfft_detail::half_path_tables<Real>(n, inverse);
      rfft_detail::grow(memo.scratch->buffer, 6 * std::int64_t{n / 2});
      memo.row_kernel = half_row_kernel(*memo.tables.plan, n / 2, inverse, width);
    }
    memo.width = width;
    memo.n = n;
    memo.rows = rows;
  }
  return memo;
}

// Runs a short batch of the direct or the half-length path; false (nothing done) for the
// other paths. The rows run in order, as the single task of the task loops runs them.
template <class Real, bool kInverse, class In, class Out>
bool short_batch(const In* in, Out* out, std::int64_t rows, std::int32_t n) {
  const ShortBatchMemo<Real>& memo = short_batch_memo<Real>(n, rows, kInverse);
  if (memo.path == RfftPath::kDirect) {
    if constexpr (kInverse) {
      direct_irfft_rows<Real>(in, out, rows, n);
    } else {
      direct_rfft_rows<Real>(in, out, rows, n);
    }
    return true;
  }
  if (memo.path != RfftPath::kHalfPlanned) return false;
  if constexpr (kInverse) {
    rfft_detail::inverse_half_rows(in, out, 0, rows, n, memo.tables, memo.scratch);
  } else {
    rfft_detail::forward_half_rows(in, out, 0, rows, n, memo.tables, memo.scratch);
  }
  return true;
}

// The memo of the direction when it was filled for this very call and runs it without the
// front end (the direct path, or a half row of one kernel call), and the input and the output
// (`in_bytes` and `out_bytes` long) do not overlap; else null. Inlined: a call of its own cost
// the direct rows 2 ns.
template <class Real>
[[gnu::always_inline]] inline const ShortBatchMemo<Real>* lean_memo(
    std::int64_t rows, std::int32_t n, bool inverse, const void* in, std::int64_t in_bytes,
    const void* out, std::int64_t out_bytes) {
  const ShortBatchMemo<Real>& memo = thread_memo<Real>(inverse);
  if (n != memo.n || rows != memo.rows) return nullptr;
  // The width only tells which row kernel the memo holds.
  if (memo.path != RfftPath::kDirect &&
      (memo.row_kernel == nullptr || memo.width != simd::kernel_width())) {
    return nullptr;
  }
  using rfft_detail::row_range;
  return overlap(row_range(in, 1, 0, in_bytes), row_range(out, 1, 0, out_bytes)) ? nullptr : &memo;
}

// A short forward batch through the memo (the rows of forward_half_rows with its kernel
// called straight); false (nothing done) when lean_memo has no memo for it.
template <class Real>
bool lean_forward(const Real* in, std::complex<Real>* out, std::int64_t rows, std::int32_t n) {
  const std::int64_t bins = n / 2 + 1;
  const ShortBatchMemo<Real>* memo = lean_memo<Real>(rows, n, false, in, rows * n * sizeof(Real),
                                                     out, rows * bins * sizeof(out[0]));
  if (memo == nullptr) return false;
  if (memo->path == RfftPath::kDirect) {
    direct_rfft_rows<Real>(in, out, rows, n);
    return true;
  }
  const int h = n / 2;
  const ComplexSplit<Real> split = complex_split_for<Real>(h);
  Real* work = memo->scratch->buffer.data();  // the kernel's two work rows
  for (std::int64_t r = 0; r < rows; ++r) {
    std::complex<Real>* row = out + r * bins;
    memo->row_kernel(in + r * n, reinterpret_cast<Real*>(row), work, work + 2 * h, Real(1));
    const SplitOutput<Real> split_out{row, false};
    split(row, &split_out, h, memo->tables.tw, memo->tables.rtw, nullptr);
  }
  return true;
}

// The inverse of lean_forward (the rows of inverse_half_rows, merged into the third scratch row).
template <class Real>
bool lean_inverse(const std::complex<Real>* in, Real* out, std::int64_t rows, std::int32_t n) {
  const std::int64_t bins = n / 2 + 1;
  const ShortBatchMemo<Real>* memo =
      lean_memo<Real>(rows, n, true, in, rows * bins * sizeof(in[0]), out, rows * n * sizeof(Real));
  if (memo == nullptr) return false;
  if (memo->path == RfftPath::kDirect) {
    direct_irfft_rows<Real>(in, out, rows, n);
    return true;
  }
  const int h = n / 2;
  Real* scratch_a = memo->scratch->buffer.data();
  Real* scratch_b = scratch_a + 2 * h;
  std::complex<Real>* merged = reinterpret_cast<std::complex<Real>*>(scratch_b + 2 * h);
  const Merge<Real> merge = merge_for<Real>(h);
  const Real scale = static_cast<Real>(1.0 / h);
  for (std::int64_t r = 0; r < rows; ++r) {
    merge(in + r * bins, merged, h, memo->tables.rtw, nullptr);
    memo->row_kernel(reinterpret_cast<const Real*>(merged), out + r * n, scratch_a, scratch_b,
                     scale);
  }
  return true;
}

template <class Real>
[[gnu::noinline]] void forward(const Real* in, std::complex<Real>* out, std::int64_t rows,
                               std::int32_t n) {
  using namespace rfft_detail;
  constexpr std::int64_t kReal = sizeof(Real), kComplex = sizeof(std::complex<Real>);
  const std::int64_t bins = n / 2 + 1;
  if (overlap(row_range(in, rows, n * kReal, n * kReal),
              row_range(out, rows, bins * kComplex, bins * kComplex))) {
    const std::vector<Real> copy(in, in + rows * n);
    forward(copy.data(), out, rows, n);
    return;
  }
  if (is_short_batch(rows, n) && short_batch<Real, false>(in, out, rows, n)) return;
  switch (choose_path<Real>(n, rows)) {
    case RfftPath::kDirect:
      for_each_block(rows, direct_rows_per_task(rows, n), [&](std::int64_t b, std::int64_t e) {
        direct_rfft_rows<Real>(in + b * n, out + b * bins, e - b, n);
      });
      break;
    case RfftPath::kHalfPlanned:
      rfft_rows_strided<Real>(RowView<const Real>{in, n}, rows, n,
                              RowView<std::complex<Real>>{out, static_cast<std::int32_t>(bins)});
      break;
    case RfftPath::kBluesteinPairs:
      forward_bluestein_pairs(in, out, rows, n);
      break;
    case RfftPath::kRaderPairs:
      forward_rader_pairs(in, out, rows, n);
      break;
    case RfftPath::kPlannedPairs:
      forward_planned_pairs(in, out, rows, n);
      break;
    case RfftPath::kMixedPairs:
      forward_mixed_pairs(in, out, rows, n);
      break;
    case RfftPath::kMixedHalf:
      forward_mixed_half(in, out, rows, n);
      break;
  }
}

template <class Real>
[[gnu::noinline]] void inverse(const std::complex<Real>* in, Real* out, std::int64_t rows,
                               std::int32_t n) {
  using namespace rfft_detail;
  constexpr std::int64_t kReal = sizeof(Real), kComplex = sizeof(std::complex<Real>);
  const std::int64_t bins = n / 2 + 1;
  if (overlap(row_range(in, rows, bins * kComplex, bins * kComplex),
              row_range(out, rows, n * kReal, n * kReal))) {
    const std::vector<std::complex<Real>> copy(in, in + rows * bins);
    inverse(copy.data(), out, rows, n);
    return;
  }
  if (is_short_batch(rows, n) && short_batch<Real, true>(in, out, rows, n)) return;
  switch (choose_path<Real>(n, rows)) {
    case RfftPath::kDirect:
      for_each_block(rows, direct_rows_per_task(rows, n), [&](std::int64_t b, std::int64_t e) {
        direct_irfft_rows<Real>(in + b * bins, out + b * n, e - b, n);
      });
      break;
    case RfftPath::kHalfPlanned:
      inverse_half_planned(in, out, rows, n);
      break;
    case RfftPath::kBluesteinPairs:
      inverse_bluestein_pairs(in, out, rows, n);
      break;
    case RfftPath::kRaderPairs:
      inverse_rader_pairs(in, out, rows, n);
      break;
    case RfftPath::kPlannedPairs:
      inverse_planned_pairs(in, out, rows, n);
      break;
    case RfftPath::kMixedPairs:
      inverse_mixed_pairs(in, out, rows, n);
      break;
    case RfftPath::kMixedHalf:
      inverse_mixed_half(in, out, rows, n);
      break;
  }
}

}  // namespace

RfftPath rfft_batch_path_f64(std::int32_t n, std::int64_t rows) {
  return choose_path<double>(n, rows);
}
RfftPath rfft_batch_path_f32(std::int32_t n, std::int64_t rows) {
  return choose_path<float>(n, rows);
}

template <class Real>
void rfft_batch(const Real* in, std::complex<Real>* out, std::int64_t rows, std::int32_t n) {
  if (lean_forward(in, out, rows, n)) return;
  forward(in, out, rows, n);
}
template <class Real>
void irfft_batch(const std::complex<Real>* in, Real* out, std::int64_t rows, std::int32_t n) {
  if (lean_inverse(in, out, rows, n)) return;
  inverse(in, out, rows, n);
}

template void irfft_batch<double>(const std::complex<double>* in, double* out, std::int64_t rows,
                                  std::int32_t n);
template void irfft_batch<float>(const std::complex<float>* in, float* out, std::int64_t rows,
                                 std::int32_t n);
template void rfft_batch<double>(const double* in, std::complex<double>* out, std::int64_t rows,
                                 std::int32_t n);
template void rfft_batch<float>(const float* in, std::complex<float>* out, std::int64_t rows,
                                std::int32_t n);

}  // namespace wispen
