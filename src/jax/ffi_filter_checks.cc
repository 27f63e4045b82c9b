// Checks of the filter targets. The IIR filter's check also guards what its kernels take on
// trust (the sizes of the result and of both histories), so a mis-shaped call is refused
// instead of reading or writing outside XLA's buffers.
#include "jax/ffi_filter_checks.h"

#include <limits>

#include "jax/ffi_buffers.h"

namespace wispen::jax {
namespace {

using ::xla::ffi::Error;

// Comes before the dims[0] and dims[1] reads in the three convolution checks, since a view of
// lower rank has no such entries to index.
bool all_rank2(const BufferView& a, const BufferView& b, const BufferView& c) {
  return a.rank() == 2 && b.rank() == 2 && c.rank() == 2;
}

// The callers test one buffer with this and then require the other two to share its element_type,
// which also rules out mixing real with complex or single with double precision.
bool is_conv_type(const BufferView& v) {
  return v.is_real() || v.is(ElementType::kC64) || v.is(ElementType::kC128);
}

// Product of all dimensions, or -1 when it overflows int64 or a dimension is negative.
std::int64_t element_count(const BufferView& v) {
  // Starting at 1 makes a rank-0 buffer count as one value. A zero dimension gives 0, as in {3,
  // 0}, which is a valid count and distinct from the -1 of a failure.
  std::int64_t count = 1;
  for (std::int64_t d : v.dims) {
    // The sign is tested before multiplying because two negative dimensions would otherwise give a
    // plausible positive count.
    if (d < 0 || __builtin_mul_overflow(count, d, &count)) return -1;
  }
  return count;
}

// Product of the dimensions but the last, or -1 as above.
std::int64_t row_count(const BufferView& v) {
  std::int64_t count = 1;
  // Writing the bound as i + 1 < size keeps the unsigned arithmetic from wrapping when there are
  // no dimensions. A rank-1 signal skips the loop and counts as 1 row; {2, 3, 100} gives 6. The
  // last dimension is not looked at, so lfilter_validate covers it through element_count(x).
  for (std::size_t i = 0; i + 1 < v.dims.size(); ++i) {
    if (v.dims[i] < 0 || __builtin_mul_overflow(count, v.dims[i], &count)) return -1;
  }
  return count;
}

// Compares the total count and the type but not the shape: for 6 rows of 2 values, a flat buffer
// of 12 passes just as {6, 2} does.
bool holds(const BufferView& v, const BufferView& like, std::int64_t rows, std::int64_t per_row) {
  std::int64_t want = 0;
  // A failed row_count arrives as -1 and must stop here: with per_row = 1 it would give want = -1,
  // which equals the count of a buffer whose own product failed.
  if (rows < 0 || __builtin_mul_overflow(rows, per_row, &want)) return false;
  return v.element_type == like.element_type && element_count(v) == want;
}

}  // namespace

Error conv_direct_validate(const BufferView& a, const BufferView& b, const BufferView& y,
                           std::int64_t start) {
  if (!all_rank2(a, b, y))
    return Error::InvalidArgument("conv_direct: buffers must be rank-2 rows");
  const std::int64_t rows = a.dims[0], L = a.dims[1], brows = b.dims[0], K = b.dims[1];
  const std::int64_t yrows = y.dims[0], out_len = y.dims[1];
  if (rows < 1 || L < 1 || K < 1 || out_len < 1) {
    return Error::InvalidArgument("conv_direct: row counts and lengths must be positive");
  }
  if ((brows != 1 && brows != rows) || yrows != rows) {
    return Error::InvalidArgument("conv_direct: kernel rows must be one or match the signal rows");
  }
  // L and K are dimensions of buffers in memory, so L + K cannot overflow.
  if (start < 0 || start > L + K - 2 || out_len > L + K - 1 - start) {
    // With L = 5 and K = 3 the full response has 7 samples, so start runs from 0 to 6, and start =
    // 2 leaves room for an out_len of at most 5.
    return Error::InvalidArgument("conv_direct: output slice is outside the full response");
  }
  // The types are matched as whole triples, so run_conv_direct can pick the precision for all
  // three buffers from the first one alone.
  const bool f32 = a.is(ElementType::kF32) && b.is(ElementType::kF32) && y.is(ElementType::kF32);
  const bool f64 = a.is(ElementType::kF64) && b.is(ElementType::kF64) && y.is(ElementType::kF64);
  if (!f32 && !f64) {
    return Error::InvalidArgument("conv_direct: expected matching float32 or float64 buffers");
  }
  return Error::Success();
}

Error conv_fft_validate(const BufferView& a, const BufferView& b, const BufferView& y,
                        std::int64_t nf, std::int64_t start) {
  if (!all_rank2(a, b, y)) return Error::InvalidArgument("conv_fft: buffers must be rank-2 rows");
  const std::int64_t rows = a.dims[0], L = a.dims[1], brows = b.dims[0], K = b.dims[1];
  const std::int64_t yrows = y.dims[0], out_len = y.dims[1];
  if (rows < 1 || L < 1 || K < 1 || out_len < 1 || !in_engine_range(nf)) {
    return Error::InvalidArgument("conv_fft: dimensions are outside the native engine range");
  }
  if ((brows != 1 && brows != rows) || yrows != rows) {
    return Error::InvalidArgument("conv_fft: b rows must be one or match a rows");
  }
  const std::int64_t full = L + K - 1;
  // A transform shorter than the full response would wrap its tail onto its start. This bound also
  // limits L and K, which have no range test of their own. An out_len above full makes the
  // difference negative, so even start = 0 is refused: full = 7 and out_len = 8 give 0 > -1.
  if (nf < full || start < 0 || start > full - out_len) {
    return Error::InvalidArgument("conv_fft: invalid transform length or output window");
  }
  if (!is_conv_type(a) || b.element_type != a.element_type || y.element_type != a.element_type) {
    return Error::InvalidArgument(
        "conv_fft: expected matching float32/64 or complex64/128 buffers");
  }
  return Error::Success();
}

Error conv_adjoint_validate(const BufferView& g, const BufferView& w, const BufferView& r,
                            std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                            std::int64_t sum_rows) {
  if (!all_rank2(g, w, r)) {
    return Error::InvalidArgument("conv_adjoint: buffers must be rank-2 rows");
  }
  const std::int64_t rows = g.dims[0], Lg = g.dims[1], wrows = w.dims[0], Lw = w.dims[1];
  const std::int64_t rrows = r.dims[0], Lr = r.dims[1];
  if (rows < 1 || Lg < 1 || Lw < 1 || Lr < 1 || !in_engine_range(nf)) {
    return Error::InvalidArgument("conv_adjoint: dimensions are outside the native engine range");
  }
  // A summed result has one row however many cotangent rows there are. Flags other than 0 and 1
  // are refused, so run_conv_adjoint loses nothing when it reduces sum_rows to a bool.
  if ((wrows != 1 && wrows != rows) || (sum_rows != 0 && sum_rows != 1) ||
      rrows != (sum_rows == 1 ? 1 : rows)) {
    return Error::InvalidArgument("conv_adjoint: incompatible row counts");
  }
  // nf is at most 2^31 − 1 here, so the comparisons against nf − ... cannot overflow.
  if (off < 0 || sl_start < 0 || off > nf - (Lg + Lw - 1) || sl_start > nf - Lr) {
    // With nf = 16, Lg = 5 and Lw = 3 the response takes 7 samples, so off may reach 9; with Lr =
    // 4, sl_start may reach 12.
    return Error::InvalidArgument("conv_adjoint: invalid transform length or output window");
  }
  if (!is_conv_type(g) || w.element_type != g.element_type || r.element_type != g.element_type) {
    return Error::InvalidArgument(
        "conv_adjoint: expected matching float32/64 or complex64/128 buffers");
  }
  return Error::Success();
}

Error lfilter_validate(const BufferView& x, const BufferView& b, const BufferView& a,
                       const BufferView& xh, const BufferView& zy, const BufferView& y,
                       std::int64_t hzi) {
  // Rank 0 is refused first because the driver takes the row length from x.dims.back().
  if (x.rank() == 0) return Error::InvalidArgument("lfilter: signal must have rank >= 1");
  bool same_shape = y.rank() == x.rank() && y.element_type == x.element_type;
  // The flag in the loop condition keeps y.dims from being indexed when the ranks differ, and
  // stops at the first unequal dimension.
  for (std::int64_t i = 0; same_shape && i < x.rank(); ++i) same_shape = y.dims[i] == x.dims[i];
  if (!same_shape) {
    return Error::InvalidArgument("lfilter: result must have the signal's shape and element type");
  }
  if (!x.is_real() || b.element_type != x.element_type || a.element_type != x.element_type) {
    return Error::InvalidArgument(
        "lfilter: expected float32 or float64 signal and coefficients of one type");
  }
  const std::int64_t nb = element_count(b), na = element_count(a);
  if (nb == 0) return Error::InvalidArgument("lfilter: b must hold at least one coefficient");
  const std::int64_t rows = row_count(x);
  // Each row needs nb - 1 past inputs, so 2 rows with nb = 3 need 4 values and a single
  // coefficient needs none. A failed nb of -1 skips this test and is caught by the count test
  // below.
  if (hzi != 0 && nb > 1 && !holds(xh, x, rows, nb - 1)) {
    return Error::InvalidArgument(
        "lfilter: xh must hold rows x (nb - 1) past inputs of the signal's type");
  }
  // An empty a is allowed: there are then no past outputs to supply, and zy is not examined.
  if (hzi != 0 && na > 0 && !holds(zy, x, rows, na)) {
    return Error::InvalidArgument(
        "lfilter: zy must hold rows x na past outputs of the signal's type");
  }
  constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
  // This limit is what makes the int32 casts of nb and na in lfilter_typed exact.
  if (nb < 0 || na < 0 || nb + na > int32_max || element_count(x) < 0) {
    return Error::InvalidArgument("lfilter: element counts are outside the native engine range");
  }
  return Error::Success();
}

}  // namespace wispen::jax
