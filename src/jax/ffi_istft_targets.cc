// FFI targets wispen_istft and wispen_istft_adjoint: the buffer checks first, then the double
// driver for a complex128 spectrum (float64 gradient) and the float driver otherwise. The
// spectrum arrives bins-major [B, bins, frames]; the adjoint returns its gradient frame-major
// [B, nf, bins].
#include <cstdint>

#include "jax/ffi_buffers.h"
#include "jax/ffi_framed_checks.h"
#include "jax/ffi_framed_drivers.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"

namespace wispen::jax {
namespace {

// Parameters follow the order of the binding in ffi_istft_handler: input buffers, the result, then
// the attributes. The four attributes share the type int64, so a swap on one side alone still
// compiles and feeds, say, hop into n_fft.
ffi::Error ffi_istft_impl(ffi::AnyBuffer z, ffi::AnyBuffer window, ffi::Result<ffi::AnyBuffer> y,
                          std::int64_t n_fft, std::int64_t hop, std::int64_t center,
                          std::int64_t out_len) {
  const BufferView spectrum = view_of(z);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*y);
  // The checks take n_fft and hop at 64 bits and must stay ahead of the casts below: as an int32,
  // 4294967808 (2^32 + 512) would read as 512.
  if (ffi::Error error = istft_validate(spectrum, win, result, n_fft, hop, out_len);
      error.failure()) {
    return error;
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  if (spectrum.is(ElementType::kC128)) {
    // Any nonzero center counts as centred. out_len stays 64-bit, so only n_fft and hop are
    // narrowed.
    istft_typed_f64(spectrum, win, result, n, h, center != 0, out_len);
  } else {
    istft_typed_f32(spectrum, win, result, n, h, center != 0, out_len);
  }
  return ffi::Error::Success();
}

// The inputs are the output gradient and the window, without the spectrum: the inverse transform
// is linear in its spectrum, so the gradient does not depend on it. nf gives the frame count of
// the result.
ffi::Error ffi_istft_adjoint_impl(ffi::AnyBuffer gy, ffi::AnyBuffer window,
                                  ffi::Result<ffi::AnyBuffer> gz, std::int64_t n_fft,
                                  std::int64_t hop, std::int64_t center, std::int64_t nf) {
  const BufferView g = view_of(gy);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*gz);
  if (ffi::Error error = istft_adjoint_validate(g, win, result, n_fft, hop, nf); error.failure()) {
    return error;
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  // The incoming gradient is real, so the precision is read from F64 here and not from C128 as in
  // the forward target. Whatever is not F64 takes the float path.
  if (g.is(ElementType::kF64)) {
    istft_adjoint_typed_f64(g, win, result, n, h, center != 0, nf);
  } else {
    istft_adjoint_typed_f32(g, win, result, n, h, center != 0, nf);
  }
  return ffi::Error::Success();
}

}  // namespace

XLA_FFI_Error* ffi_istft_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<2>()
        .Attr<std::int64_t>("n_fft")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("center")
        .Attr<std::int64_t>("out_len")
        .To(guarded<ffi_istft_impl>);
  });
}

XLA_FFI_Error* ffi_istft_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<2>()
        .Attr<std::int64_t>("n_fft")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("center")
        .Attr<std::int64_t>("nf")
        .To(guarded<ffi_istft_adjoint_impl>);
  });
}

}  // namespace wispen::jax
