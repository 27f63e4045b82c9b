// Row drivers of the real FFT of even lengths with a fast half length. One template runs every
// driver: a row source (strided or gathered), an output form (complex bins, power, magnitude)
// and an output row address. Each task takes the thread's FFT scratch, laid out as the
// transform's two work rows, then Z (the half-length spectrum; complex bins form it in the
// output row instead) and, only for weights the plan cannot fuse, the packed weighted row: 2m
// reals each.
#include "engine/rfft/row_drivers.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"
#include "engine/base/aligned_vector.h"
#include "engine/base/batch_tasks.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/blocked_transform.h"
#include "engine/rfft/paths.h"
#include "engine/rfft/support.h"
#include "engine/simd/lanes.h"

namespace wispen {
namespace {

using rfft_detail::ByteRange;
using rfft_detail::grow;
using rfft_detail::overlap;
using rfft_detail::row_range;

enum class BinForm { kComplex, kPower, kMagnitude };

template <class Real, BinForm F>
using OutElem = std::conditional_t<F == BinForm::kComplex, std::complex<Real>, Real>;

// Rows read through a pointer table.
template <class Real>
struct GatheredRows {
  const Real* const* frames;
  const Real* row(std::int64_t r) const { return frames[r]; }
};

// Rows of the output: row r at base + r·stride elements.
template <class T>
struct OutRows {
  T* base;
  std::int64_t stride;
  T* row(std::int64_t r) const { return base + r * stride; }
};

// The split step of form F for half length m (the bin pairs of `pairs`, or all), written to
// `row`; complex bins with non-temporal stores while a large transform runs, if `may_stream`.
template <class Real, BinForm F>
inline void split_pairs(const std::complex<Real>* z, OutElem<Real, F>* row, int m,
                        const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                        const BinPairs* pairs, bool may_stream) {
  const bool small = m < 512;
  if constexpr (F == BinForm::kComplex) {
    const SplitOutput<Real> out{row,
                                may_stream && large_transform_flag.load(std::memory_order_relaxed)};
    complex_split_for<Real>(m)(z, &out, m, tw, rtw, pairs);
  } else if constexpr (F == BinForm::kPower) {
    (small ? rfft_post_power_small<Real> : rfft_post_power<Real>)(z, &row, m, tw, rtw, pairs);
  } else {
    (small ? rfft_post_magnitude_small<Real> : rfft_post_magnitude<Real>)(z, &row, m, tw, rtw,
                                                                          pairs);
  }
}

// The split of one row, on several threads when the row is long (step_slices.h): the parts
// give the bits of the whole step.
template <class Real, BinForm F>
void split_row(const std::complex<Real>* z, OutElem<Real, F>* row, int m,
               const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
               bool may_stream = true) {
  rfft_detail::for_each_bin_range<Real>(m, [&](const BinPairs* pairs) {
    split_pairs<Real, F>(z, row, m, tw, rtw, pairs, may_stream);
  });
}

// The driver body shared by every entry point. Preconditions as in the header; `in` must not
// overlap the output (the entry points copy it first when it does).
template <class Real, BinForm F, class Source>
void transform_rows(const Source& in, std::int64_t rows, int n,
                    const OutRows<OutElem<Real, F>>& out, const Real* weights) {
  using C = std::complex<Real>;
  const int m = n / 2;
  const FftPlan<Real>* plan = fft_plan<Real>(m, false);
  const std::complex<double>* tw = twiddle_table(n).data();
  const RfftTwiddles<Real>* rtw = rfft_twiddles<Real>(n);
  large_transform_flag.store(false, std::memory_order_relaxed);

  // Weights ride on a first pass of radix 4 or 8; any other plan gets them while packing.
  const bool fused = weights != nullptr && !plan->radices.empty() &&
                     (plan->radices[0] == 4 || plan->radices[0] == 8);
  const bool packed = weights != nullptr && !fused;
  const FftPremultiplier<Real> pre{fused ? weights : nullptr, nullptr};
  // Long half lengths of complex bins without weights run the blocked transform from the input
  // straight into the output row (its column blocks use this thread's scratch).
  const bool blocked =
      F == BinForm::kComplex && weights == nullptr && use_blocked_transform<Real>(m);

  const std::int64_t per_task = batch_task_units(rows, m, 16384 / n);
  const std::int64_t tasks = rfft_detail::ceil_div(rows, per_task);
  for_each_task(tasks, [&](std::int64_t task) {
    FftThreadScratch<Real>* scratch = thread_fft_scratch<Real>();
    grow(scratch->buffer, static_cast<std::int64_t>(packed ? 8 : 6) * m);
    Real* base = scratch->buffer.data();
    C* work_a = reinterpret_cast<C*>(base);
    C* work_b = reinterpret_cast<C*>(base + 2 * static_cast<std::int64_t>(m));
    C* z = reinterpret_cast<C*>(base + 4 * static_cast<std::int64_t>(m));
    Real* weighted = base + 6 * static_cast<std::int64_t>(m);
    const std::int64_t end = std::min(rows, (task + 1) * per_task);
    for (std::int64_t r = task * per_task; r < end; ++r) {
      const Real* x = in.row(r);
      if (packed) {
        for (int j = 0; j < n; ++j) weighted[j] = x[j] * weights[j];
        x = weighted;
      }
      // Complex bins: the half-length spectrum goes straight into the output row (m of its
      // m + 1 bins) and the split runs in place there, one row fewer through the cache.
      C* spectrum = z;
      if constexpr (F == BinForm::kComplex) spectrum = out.row(r);
      if (blocked) {
        blocked_transform<Real>(reinterpret_cast<const C*>(x), spectrum, m, false, Real(1));
      } else {
        fft_execute<Real>(reinterpret_cast<const C*>(x), spectrum, m, plan, false, Real(1), work_a,
                          work_b, &pre);
      }
      split_row<Real, F>(spectrum, out.row(r), m, tw, rtw);
    }
  });
}

// Strided entry: copies the input rows first when they overlap the output rows.
template <class Real, BinForm F>
void strided(const RowView<const Real>& in, std::int64_t rows, int n,
             const RowView<OutElem<Real, F>>& out_view) {
  using Out = OutElem<Real, F>;
  constexpr std::int64_t kRealBytes = sizeof(Real), kOutBytes = sizeof(Out);
  const std::int64_t bins = n / 2 + 1;
  const OutRows<Out> out{out_view.base, out_view.stride};
  const ByteRange in_bytes = row_range(in.base, rows, in.stride * kRealBytes, n * kRealBytes);
  const ByteRange out_bytes = row_range(out.base, rows, out.stride * kOutBytes, bins * kOutBytes);
  if (overlap(in_bytes, out_bytes)) {
    AlignedVector<Real> copy(static_cast<std::size_t>(rows) * n);
    for (std::int64_t r = 0; r < rows; ++r) {
      std::memcpy(copy.data() + r * n, in.row(r), n * sizeof(Real));
    }
    transform_rows<Real, F>(RowView<const Real>{copy.data(), n}, rows, n, out, nullptr);
    return;
  }
  transform_rows<Real, F>(in, rows, n, out, nullptr);
}

// Gathered entry: copies the frames first when any of them overlaps the output.
template <class Real, BinForm F>
void gathered(const Real* const* frames, const Real* weights, OutElem<Real, F>* out_base,
              std::int64_t rows, int n) {
  using Out = OutElem<Real, F>;
  constexpr std::int64_t kRealBytes = sizeof(Real), kOutBytes = sizeof(Out);
  const std::int64_t bins = n / 2 + 1;
  const OutRows<Out> out{out_base, bins};
  const ByteRange out_bytes = row_range(out_base, rows, bins * kOutBytes, bins * kOutBytes);
  bool aliased = false;
  for (std::int64_t r = 0; r < rows && !aliased; ++r) {
    aliased = overlap(row_range(frames[r], 1, 0, n * kRealBytes), out_bytes);
  }
  if (aliased) {
    AlignedVector<Real> copy(static_cast<std::size_t>(rows) * n);
    for (std::int64_t r = 0; r < rows; ++r) {
      std::memcpy(copy.data() + r * n, frames[r], n * sizeof(Real));
    }
    transform_rows<Real, F>(RowView<const Real>{copy.data(), n}, rows, n, out, weights);
    return;
  }
  transform_rows<Real, F>(GatheredRows<Real>{frames}, rows, n, out, weights);
}

// Rows are copied in parallel, so a source that overlaps the destination is copied first.
template <class Complex>
void copy_rows(const Complex* src, std::int64_t rows, std::int64_t len, std::int64_t dst_stride,
               Complex* dst) {
  if (len <= 0 || rows <= 0) return;
  constexpr std::int64_t kBytes = sizeof(Complex);
  if (overlap(row_range(src, rows, len * kBytes, len * kBytes),
              row_range(dst, rows, dst_stride * kBytes, len * kBytes))) {
    const std::vector<Complex> copy(src, src + rows * len);
    copy_rows(copy.data(), rows, len, dst_stride, dst);
    return;
  }
  parallel_for_range(rows, 1, effective_thread_count(), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      std::memmove(dst + r * dst_stride, src + r * len,
                   static_cast<std::size_t>(len) * sizeof(Complex));
    }
  });
}

std::int32_t task_rows(std::int32_t n, std::int32_t multiple, std::int32_t most) {
  const std::int32_t a = std::max(n, 1);
  if (n % 2 == 0 && is_fast_length(n / 2)) return std::min(std::max(16384 / a, 1), 128);
  const std::int32_t rows = 65536 / a / multiple * multiple;
  return std::clamp(rows, multiple, most);
}

}  // namespace

template <class Real>
void rfft_rows_strided(const RowView<const Real>& in, std::int64_t rows, std::int32_t n,
                       const RowView<std::complex<Real>>& out) {
  strided<Real, BinForm::kComplex>(in, rows, n, out);
}
template <class Real>
void rfft_power_rows_strided(const RowView<const Real>& in, std::int64_t rows, std::int32_t n,
                             const RowView<Real>& out) {
  strided<Real, BinForm::kPower>(in, rows, n, out);
}
template <class Real>
void rfft_magnitude_rows_strided(const RowView<const Real>& in, std::int64_t rows, std::int32_t n,
                                 const RowView<Real>& out) {
  strided<Real, BinForm::kMagnitude>(in, rows, n, out);
}
template <class Real>
void rfft_rows_gather(const Real* const* frames, const Real* weights, std::complex<Real>* out,
                      std::int64_t rows, std::int32_t n) {
  gathered<Real, BinForm::kComplex>(frames, weights, out, rows, n);
}
template <class Real>
void rfft_power_rows_gather(const Real* const* frames, const Real* weights, Real* out,
                            std::int64_t rows, std::int32_t n) {
  gathered<Real, BinForm::kPower>(frames, weights, out, rows, n);
}
template <class Real>
void rfft_magnitude_rows_gather(const Real* const* frames, const Real* weights, Real* out,
                                std::int64_t rows, std::int32_t n) {
  gathered<Real, BinForm::kMagnitude>(frames, weights, out, rows, n);
}

// The instances of both precisions, named through the drivers' function types.
template <class Real>
using StridedComplex = void(const RowView<const Real>&, std::int64_t, std::int32_t,
                            const RowView<std::complex<Real>>&);
template <class Real>
using StridedReal = void(const RowView<const Real>&, std::int64_t, std::int32_t,
                         const RowView<Real>&);
template <class Real>
using GatherComplex = void(const Real* const*, const Real*, std::complex<Real>*, std::int64_t,
                           std::int32_t);
template <class Real>
using GatherReal = void(const Real* const*, const Real*, Real*, std::int64_t, std::int32_t);
template StridedComplex<double> rfft_rows_strided<double>;
template StridedComplex<float> rfft_rows_strided<float>;
template StridedReal<double> rfft_power_rows_strided<double>;
template StridedReal<float> rfft_power_rows_strided<float>;
template StridedReal<double> rfft_magnitude_rows_strided<double>;
template StridedReal<float> rfft_magnitude_rows_strided<float>;
template GatherComplex<double> rfft_rows_gather<double>;
template GatherComplex<float> rfft_rows_gather<float>;
template GatherReal<double> rfft_power_rows_gather<double>;
template GatherReal<float> rfft_power_rows_gather<float>;
template GatherReal<double> rfft_magnitude_rows_gather<double>;
template GatherReal<float> rfft_magnitude_rows_gather<float>;

namespace rfft_detail {

// The complex-bin rows of transform_rows without weights, for a caller that holds the tables
// and the scratch record already. Their rows stay in the cache: the flag of a large transform
// run before or elsewhere does not make their split stream.
template <class Real>
void forward_half_rows(const Real* in, std::complex<Real>* out, std::int64_t begin,
                       std::int64_t end, int n, const HalfPathTables<Real>& tables,
                       FftThreadScratch<Real>* scratch) {
  using C = std::complex<Real>;
  const int m = n / 2;
  const std::int64_t bins = m + 1;
  grow(scratch->buffer, 4 * static_cast<std::int64_t>(m));
  C* work_a = reinterpret_cast<C*>(scratch->buffer.data());
  const FftPremultiplier<Real> none{};
  for (std::int64_t r = begin; r < end; ++r) {
    C* row = out + r * bins;
    fft_execute<Real>(reinterpret_cast<const C*>(in + r * n), row, m, tables.plan, false, Real(1),
                      work_a, work_a + m, &none);
    split_row<Real, BinForm::kComplex>(row, row, m, tables.tw, tables.rtw, false);
  }
}
template void forward_half_rows<double>(const double*, std::complex<double>*, std::int64_t,
                                        std::int64_t, int, const HalfPathTables<double>&,
                                        FftThreadScratch<double>*);
template void forward_half_rows<float>(const float*, std::complex<float>*, std::int64_t,
                                       std::int64_t, int, const HalfPathTables<float>&,
                                       FftThreadScratch<float>*);

}  // namespace rfft_detail

// Double groups hold multiples of 8 frames up to 64, float groups multiples of 16 up to 128.
template <class Real>
std::int32_t rows_per_task(std::int32_t n) {
  return std::is_same_v<Real, double> ? task_rows(n, 8, 64) : task_rows(n, 16, 128);
}
template std::int32_t rows_per_task<double>(std::int32_t);
template std::int32_t rows_per_task<float>(std::int32_t);

void copy_rows_parallel_c128(const std::complex<double>* src, std::int64_t rows, std::int64_t len,
                             std::int64_t dst_stride, std::complex<double>* dst) {
  copy_rows(src, rows, len, dst_stride, dst);
}
void copy_rows_parallel_c64(const std::complex<float>* src, std::int64_t rows, std::int64_t len,
                            std::int64_t dst_stride, std::complex<float>* dst) {
  copy_rows(src, rows, len, dst_stride, dst);
}

std::vector<std::complex<float>> to_complex_f32(const std::complex<double>* first,
                                                const std::complex<double>* last) {
  const std::int64_t count = last - first;
  if (count > (std::int64_t{1} << 61) - 1) throw std::length_error("vector too long");
  std::vector<std::complex<float>> out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (const std::complex<double>* p = first; p < last; ++p) {
    out.emplace_back(static_cast<float>(p->real()), static_cast<float>(p->imag()));
  }
  return out;
}

}  // namespace wispen
