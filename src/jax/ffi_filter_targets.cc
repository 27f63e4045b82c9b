// The filter targets: checks, the choice of precision, the typed drivers, and the handlers.
#include "jax/ffi_filter_targets.h"

#include <complex>

#include "engine/filters/conv_adjoint.h"
#include "engine/filters/conv_direct.h"
#include "engine/filters/conv_fft.h"
#include "engine/filters/lfilter.h"
#include "jax/ffi_buffers.h"
#include "jax/ffi_filter_checks.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"

namespace wispen {
namespace {

// Multiplies without the overflow and sign tests of its namesake in the checks, so it relies on
// lfilter_validate having refused such coefficient buffers. An empty a gives 0.
std::int64_t element_count(const BufferView& v) {
  std::int64_t count = 1;
  for (std::int64_t d : v.dims) count *= d;
  return count;
}

template <class Real>
void conv_direct_typed(const BufferView& x, const BufferView& k, const BufferView& y,
                       std::int64_t start) {
  // Counts and lengths go in pairs, signal before kernel: x of {4, 100} and k of {1, 9} pass 4, 1,
  // 100, 9. The output length is y's own second dimension, which the check has compared with
  // start.
  conv_direct_kernel<Real>(x.operand<Real>(), k.operand<Real>(), x.dims[0], k.dims[0], x.dims[1],
                           k.dims[1], start, y.dims[1], y.result<Real>());
}

template <class Real>
void lfilter_typed(const BufferView& x, const BufferView& b, const BufferView& a,
                   const BufferView& xh, const BufferView& zy, const BufferView& y, bool hzi) {
  // The check sizes the history buffers with its own row_count, so leading_rows() has to agree
  // with it: a signal of {2, 3, 100} is 6 rows of 100 samples in both places.
  const std::int64_t rows = x.leading_rows();
  const std::int64_t L = x.dims.back();
  const auto nb = static_cast<std::int32_t>(element_count(b));
  const auto na = static_cast<std::int32_t>(element_count(a));
  // Only this branch may touch xh and zy, because with hzi = 0 the check does not look at their
  // types or sizes.
  if (hzi) {
    lfilter_with_history<Real>(x.operand<Real>(), b.operand<Real>(), nb, a.operand<Real>(), na,
                               xh.operand<Real>(), zy.operand<Real>(), rows, L, y.result<Real>());
  } else {
    lfilter_kernel<Real>(x.operand<Real>(), b.operand<Real>(), nb, a.operand<Real>(), na, rows, L,
                         y.result<Real>());
  }
}

template <class Real>
void conv_fft_real(const BufferView& a, const BufferView& b, const BufferView& y, std::int64_t nf,
                   std::int64_t start) {
  const std::int64_t arows = a.dims[0], brows = b.dims[0];
  // The rows of b are padded to nf and transformed once, before the signal is processed. Only the
  // data() pointer is passed on, so spectrum has to stay alive until the next call returns.
  const auto spectrum = rfft_padded_rows<Real>(b.operand<Real>(), brows, b.dims[1], nf);
  // A single b row is announced as 1 so that its spectrum serves all signal rows; otherwise the
  // counts are equal and arows is passed. The check admits no third case, so the fallback to 1
  // cannot hide a mismatch.
  fft_convolve_rows<Real>(a.operand<Real>(), arows, a.dims[1], 0, spectrum.data(),
                          brows == arows ? arows : 1, nf, start, y.dims[1], y.result<Real>());
}

template <class Real>
void conv_fft_complex(const BufferView& a, const BufferView& b, const BufferView& y,
                      std::int64_t nf, std::int64_t start) {
  using C = std::complex<Real>;
  const std::int64_t arows = a.dims[0], brows = b.dims[0];
  // Complex input lacks the conjugate symmetry that lets the real version use rfft, so the full
  // transform is taken here.
  const auto spectrum = fft_padded_rows<Real>(b.operand<C>(), brows, b.dims[1], nf);
  // The argument order differs from the real version: the spectrum follows the signal pointer at
  // once, and both row counts precede the signal length. The counts are all std::int64_t, so the
  // compiler would not notice a mix-up when copying between the two.
  fft_convolve_rows_complex<Real>(a.operand<C>(), spectrum.data(), arows,
                                  brows == arows ? arows : 1, a.dims[1], nf, start, y.dims[1],
                                  y.result<C>());
}

template <class Real>
void conv_adjoint_real_typed(const BufferView& g, const BufferView& w, const BufferView& r,
                             std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                             bool sum_rows) {
  // The row count is taken from g and not from r, because r has a single row when sum_rows is set.
  // Unlike the FFT convolution drivers, this one hands over w untransformed.
  conv_adjoint_real<Real>(g.operand<Real>(), w.operand<Real>(), g.dims[0], w.dims[0], g.dims[1],
                          w.dims[1], nf, off, sl_start, r.dims[1], sum_rows, r.result<Real>());
}

template <class Real>
void conv_adjoint_complex_typed(const BufferView& g, const BufferView& w, const BufferView& r,
                                std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                                bool sum_rows) {
  using C = std::complex<Real>;
  conv_adjoint_complex<Real>(g.operand<C>(), w.operand<C>(), g.dims[0], w.dims[0], g.dims[1],
                             w.dims[1], nf, off, sl_start, r.dims[1], sum_rows, r.result<C>());
}

}  // namespace

// The templates sit in an unnamed namespace, so these plain functions are how other source files
// reach the two precisions. They test nothing themselves, and their precision must match the
// buffers' element type.
void conv_direct_typed_f64(const BufferView& x, const BufferView& k, const BufferView& y,
                           std::int64_t start) {
  conv_direct_typed<double>(x, k, y, start);
}
void conv_direct_typed_f32(const BufferView& x, const BufferView& k, const BufferView& y,
                           std::int64_t start) {
  conv_direct_typed<float>(x, k, y, start);
}
// The hzi flag has to agree with the one used in validation: passing true for buffers checked with
// hzi = 0 would read history whose size was never tested.
void lfilter_typed_f64(const BufferView& x, const BufferView& b, const BufferView& a,
                       const BufferView& xh, const BufferView& zy, const BufferView& y, bool hzi) {
  lfilter_typed<double>(x, b, a, xh, zy, y, hzi);
}
void lfilter_typed_f32(const BufferView& x, const BufferView& b, const BufferView& a,
                       const BufferView& xh, const BufferView& zy, const BufferView& y, bool hzi) {
  lfilter_typed<float>(x, b, a, xh, zy, y, hzi);
}

}  // namespace wispen

namespace wispen::jax {

ffi::Error run_conv_direct(const BufferView& a, const BufferView& b, const BufferView& y,
                           std::int64_t start) {
  // Has to come before the dispatch, since the drivers index dimensions and hand out raw pointers
  // without testing them.
  if (ffi::Error error = conv_direct_validate(a, b, y, start); error.failure()) return error;
  if (a.is(ElementType::kF64)) {
    conv_direct_typed_f64(a, b, y, start);
  } else {
    // The check lets through only all-F64 or all-F32 calls, so whatever is not F64 is F32 here.
    conv_direct_typed_f32(a, b, y, start);
  }
  return ffi::Error::Success();
}

ffi::Error run_conv_fft(const BufferView& a, const BufferView& b, const BufferView& y,
                        std::int64_t nf, std::int64_t start) {
  if (ffi::Error error = conv_fft_validate(a, b, y, nf, start); error.failure()) return error;
  if (a.is(ElementType::kF64)) {
    conv_fft_real<double>(a, b, y, nf, start);
  } else if (a.is(ElementType::kF32)) {
    conv_fft_real<float>(a, b, y, nf, start);
  } else if (a.is(ElementType::kC128)) {
    conv_fft_complex<double>(a, b, y, nf, start);
  } else {
    // Only kC64 is left, because conv_fft_validate admits four types and the other three are
    // handled above. Admitting a further type there would need a branch here, or its data would be
    // read as complex<float>.
    conv_fft_complex<float>(a, b, y, nf, start);
  }
  return ffi::Error::Success();
}

ffi::Error run_conv_adjoint(const BufferView& g, const BufferView& w, const BufferView& r,
                            std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                            std::int64_t sum_rows) {
  if (ffi::Error error = conv_adjoint_validate(g, w, r, nf, off, sl_start, sum_rows);
      error.failure()) {
    return error;
  }
  const bool summed = sum_rows != 0;
  // Testing g alone is enough, as the check has made w and r share its type; the final branch
  // again stands for kC64.
  if (g.is(ElementType::kF64)) {
    conv_adjoint_real_typed<double>(g, w, r, nf, off, sl_start, summed);
  } else if (g.is(ElementType::kF32)) {
    conv_adjoint_real_typed<float>(g, w, r, nf, off, sl_start, summed);
  } else if (g.is(ElementType::kC128)) {
    conv_adjoint_complex_typed<double>(g, w, r, nf, off, sl_start, summed);
  } else {
    conv_adjoint_complex_typed<float>(g, w, r, nf, off, sl_start, summed);
  }
  return ffi::Error::Success();
}

ffi::Error run_lfilter(const BufferView& x, const BufferView& b, const BufferView& a,
                       const BufferView& xh, const BufferView& zy, const BufferView& y,
                       std::int64_t hzi) {
  // The check gets the raw attribute and the driver gets hzi != 0. Both take any nonzero value as
  // history being present, so the buffers that are read are the ones that were measured.
  if (ffi::Error error = lfilter_validate(x, b, a, xh, zy, y, hzi); error.failure()) return error;
  if (x.is(ElementType::kF64)) {
    lfilter_typed_f64(x, b, a, xh, zy, y, hzi != 0);
  } else {
    lfilter_typed_f32(x, b, a, xh, zy, y, hzi != 0);
  }
  return ffi::Error::Success();
}

namespace {

// The views are temporaries that last until this call returns, so nothing further down may keep a
// reference to them.
ffi::Error ffi_conv_direct_impl(ffi::AnyBuffer a, ffi::AnyBuffer b, ffi::Result<ffi::AnyBuffer> y,
                                std::int64_t start) {
  return run_conv_direct(view_of(a), view_of(b), view_of(*y), start);
}

ffi::Error ffi_conv_fft_impl(ffi::AnyBuffer a, ffi::AnyBuffer b, ffi::Result<ffi::AnyBuffer> y,
                             std::int64_t nf, std::int64_t start) {
  return run_conv_fft(view_of(a), view_of(b), view_of(*y), nf, start);
}

ffi::Error ffi_conv_adjoint_impl(ffi::AnyBuffer g, ffi::AnyBuffer w, ffi::Result<ffi::AnyBuffer> r,
                                 std::int64_t nf, std::int64_t off, std::int64_t sl_start,
                                 std::int64_t sum_rows) {
  return run_conv_adjoint(view_of(g), view_of(w), view_of(*r), nf, off, sl_start, sum_rows);
}

// The unnamed buffer has to keep its place in the signature: buffers are bound by position, and
// without it xh and zy would each shift by one.
ffi::Error ffi_lfilter_impl(ffi::AnyBuffer x, ffi::AnyBuffer b, ffi::AnyBuffer a,
                            ffi::AnyBuffer /*unused*/, ffi::AnyBuffer xh, ffi::AnyBuffer zy,
                            ffi::Result<ffi::AnyBuffer> y, std::int64_t hzi) {
  return run_lfilter(view_of(x), view_of(b), view_of(a), view_of(xh), view_of(zy), view_of(*y),
                     hzi);
}

}  // namespace

XLA_FFI_Error* ffi_conv_direct_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // The 2 counts the input buffers only, not the result. The attribute is looked up by name, so
    // "start" has to match the name the caller uses.
    return bind_buffers<2>().Attr<std::int64_t>("start").To(guarded<ffi_conv_direct_impl>);
  });
}

XLA_FFI_Error* ffi_conv_fft_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // Attributes are passed on in the order listed, which must be the parameter order of
    // ffi_conv_fft_impl. Both are int64, so a swap would compile and use start as the transform
    // length.
    return bind_buffers<2>().Attr<std::int64_t>("nf").Attr<std::int64_t>("start").To(
        guarded<ffi_conv_fft_impl>);
  });
}

XLA_FFI_Error* ffi_conv_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // The same ordering rule applies to these four int64 attributes, which fill the parameters
    // after the three buffers.
    return bind_buffers<2>()
        .Attr<std::int64_t>("nf")
        .Attr<std::int64_t>("off")
        .Attr<std::int64_t>("sl_start")
        .Attr<std::int64_t>("sum_rows")
        .To(guarded<ffi_conv_adjoint_impl>);
  });
}

XLA_FFI_Error* ffi_lfilter_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // The six inputs are x, b, a, the unread one, xh and zy, so callers supply the history buffers
    // even when hzi is 0.
    return bind_buffers<6>().Attr<std::int64_t>("hzi").To(guarded<ffi_lfilter_impl>);
  });
}

}  // namespace wispen::jax
