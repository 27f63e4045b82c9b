// The planned-transform paths of the batched real FFT: the inverse of the half-length path
// (merge step, into the row the transform may share with its input, then the inverse m-point
// transform, planned or blocked, straight into the output row, whose complex element t is the
// sample pair 2t, 2t + 1) and the two-for-one path of odd fast lengths, which transforms two
// real rows as one complex row of n values. For n = 625 the packing rides on the 25-point first
// pass, which reads the two rows as the real and imaginary parts directly.
#include <vector>

#include "engine/fft/planned/blocked_transform.h"
#include "engine/fft/planned/execute.h"
#include "engine/fft/planned/kernels.h"
#include "engine/rfft/paths.h"
#include "engine/rfft/support.h"

namespace wispen::rfft_detail {
namespace {

// Units per task of the planned paths: at most max(16384 / n, 1), about 4T tasks in all, and
// enough units for a task's minimum work (a unit transforms unit_values complex values).
inline std::int64_t planned_grain(int n, std::int64_t units, std::int64_t unit_values) {
  return batch_task_units(units, unit_values, std::max(16384 / n, 1));
}

}  // namespace

template <class Real>
HalfPathTables<Real> half_path_tables(int n, bool inverse) {
  return {fft_plan<Real>(n / 2, inverse), inverse ? nullptr : twiddle_table(n).data(),
          rfft_twiddles<Real>(n)};
}

template <class Real>
void inverse_half_rows(const std::complex<Real>* in, Real* out, std::int64_t begin,
                       std::int64_t end, int n, const HalfPathTables<Real>& tables,
                       FftThreadScratch<Real>* scratch) {
  using C = std::complex<Real>;
  const int h = n / 2;
  const std::int64_t bins = h + 1;
  const FftPlan<Real>* plan = tables.plan;
  const RfftTwiddles<Real>* rtw = tables.rtw;
  const Real scale = static_cast<Real>(1.0 / h);
  const Merge<Real> merge_pairs = merge_for<Real>(h);
  // A long row's merge runs on several threads, with the bits of the whole step.
  auto merge = [&](const C* x, C* z) {
    for_each_bin_range<Real>(h, [&](const BinPairs* pairs) { merge_pairs(x, z, h, rtw, pairs); });
  };
  // The merged row goes where the transform allows its input (one row fewer through the cache).
  const StepRow shared = fft_shared_input_row(*plan);
  // Long half lengths run the blocked transform into the output row. Its column blocks take
  // the thread's scratch, so the merged row has a buffer of its own. Planned / blocked, with
  // 512 KiB of L2: one row on eight threads 1.6-2.2, eight rows on eight 1.6-1.8; one thread
  // 1.0-1.8 for double n = 2^17 to 2^19 and float 2^19, but float 2^20 0.7-0.96 and 2^21
  // 0.8-1.2, where the planned inverse, which merges into its first pass's input, keeps up.
  if (use_blocked_transform<Real>(h)) {
    std::vector<C> merged(static_cast<std::size_t>(h));
    for (std::int64_t r = begin; r < end; ++r) {
      merge(in + r * bins, merged.data());
      blocked_transform<Real>(merged.data(), reinterpret_cast<C*>(out + r * n), h, true, scale);
    }
    return;
  }
  grow(scratch->buffer, 6 * static_cast<std::int64_t>(h));
  C* work = reinterpret_cast<C*>(scratch->buffer.data());
  C* z = work + 2 * static_cast<std::int64_t>(h);
  const FftPremultiplier<Real> none{};
  for (std::int64_t r = begin; r < end; ++r) {
    C* row = reinterpret_cast<C*>(out + r * n);
    C* merged = shared == StepRow::kScratchA ? work : shared == StepRow::kOutput ? row : z;
    merge(in + r * bins, merged);
    fft_execute<Real>(merged, row, h, plan, true, scale, work, work + h, &none);
  }
}

template <class Real>
void inverse_half_planned(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  const HalfPathTables<Real> tables = half_path_tables<Real>(n, true);
  const std::int64_t grain = planned_grain(n, rows, n / 2);
  for_each_task(ceil_div(rows, grain), [&](std::int64_t task) {
    inverse_half_rows(in, out, task * grain, std::min(rows, (task + 1) * grain), n, tables,
                      thread_fft_scratch<Real>());
  });
}

template <class Real>
void forward_planned_pairs(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
  using C = std::complex<Real>;
  const std::int64_t bins = n / 2 + 1;
  const std::int64_t pairs = rows / 2 + rows % 2;
  const FftPlan<Real>* plan = fft_plan<Real>(n, false);
  const std::int64_t grain = planned_grain(n, pairs, n);
  for_each_task(ceil_div(pairs, grain), [&](std::int64_t task) {
    FftThreadScratch<Real>* scratch = thread_fft_scratch<Real>();
    grow(scratch->buffer, 8 * static_cast<std::int64_t>(n));
    C* packed = reinterpret_cast<C*>(scratch->buffer.data());
    C* z = packed + n;
    C* work_a = z + n;
    C* work_b = work_a + n;
    const FftPremultiplier<Real> none{};
    const std::int64_t end = std::min(pairs, (task + 1) * grain);
    for (std::int64_t p = task * grain; p < end; ++p) {
      const Real* a = in + 2 * p * n;
      const Real* b = row_or_null(in, 2 * p + 1, rows, n);
      if (n == 625 && b != nullptr) {
        // 625 = 5^4 runs as a 25-point first pass and one fused 5 × 5 step; the first pass
        // reads the two real rows as one complex row.
        const Real* tw = plan->tw_dup.data();
        radix25_first_pass<Real>(a, work_a, n, false, Real(1), b);
        radix25_stage<Real>(work_a, z, n, 25, tw + plan->tw_dup_offsets[2],
                            tw + plan->tw_dup_offsets[3], false, Real(1));
      } else {
        pack_pair(a, b, packed, n);
        fft_execute<Real>(packed, z, n, plan, false, Real(1), work_a, work_b, &none);
      }
      split_pair(z, out + 2 * p * bins, row_or_null(out, 2 * p + 1, rows, bins), n);
    }
  });
}

template <class Real>
void inverse_planned_pairs(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  using C = std::complex<Real>;
  const std::int64_t bins = n / 2 + 1;
  const std::int64_t pairs = rows / 2 + rows % 2;
  const FftPlan<Real>* plan = fft_plan<Real>(n, true);
  const Real scale = static_cast<Real>(1.0 / n);
  const std::int64_t grain = planned_grain(n, pairs, n);
  for_each_task(ceil_div(pairs, grain), [&](std::int64_t task) {
    FftThreadScratch<Real>* scratch = thread_fft_scratch<Real>();
    grow(scratch->buffer, 8 * static_cast<std::int64_t>(n));
    C* packed = reinterpret_cast<C*>(scratch->buffer.data());
    C* y = packed + n;
    C* work_a = y + n;
    C* work_b = work_a + n;
    const FftPremultiplier<Real> none{};
    const std::int64_t end = std::min(pairs, (task + 1) * grain);
    for (std::int64_t p = task * grain; p < end; ++p) {
      extend_pair(in + 2 * p * bins, row_or_null(in, 2 * p + 1, rows, bins), packed, n);
      fft_execute<Real>(packed, y, n, plan, true, scale, work_a, work_b, &none);
      unpack_pair(y, out + 2 * p * n, row_or_null(out, 2 * p + 1, rows, std::int64_t{n}), n);
    }
  });
}

#define WISPEN_INSTANTIATE(R)                                                                     \
  template HalfPathTables<R> half_path_tables<R>(int, bool);                                      \
  template void inverse_half_rows<R>(const std::complex<R>*, R*, std::int64_t, std::int64_t, int, \
                                     const HalfPathTables<R>&, FftThreadScratch<R>*);             \
  template void inverse_half_planned<R>(const std::complex<R>*, R*, std::int64_t, int);           \
  template void forward_planned_pairs<R>(const R*, std::complex<R>*, std::int64_t, int);          \
  template void inverse_planned_pairs<R>(const std::complex<R>*, R*, std::int64_t, int);
WISPEN_INSTANTIATE(double)
WISPEN_INSTANTIATE(float)
#undef WISPEN_INSTANTIATE

}  // namespace wispen::rfft_detail
