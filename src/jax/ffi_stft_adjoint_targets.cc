// FFI targets wispen_stft_adjoint (complex cotangent; the double driver for complex128) and
// wispen_stft_adjoint_mode (the gradient through magnitude, power or dB; the output text
// first, then the checks, the double driver for a float64 signal). Both take their cotangent
// bins-major, [B, bins, frames]. win_kind is not bound here: the window arrives as a buffer.
#include <cstdint>
#include <string_view>

#include "jax/ffi_buffers.h"
#include "jax/ffi_framed_checks.h"
#include "jax/ffi_framed_drivers.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"
#include "jax/output_kind.h"

namespace wispen::jax {
namespace {

// length is passed in because the cotangent's frame count does not fix it. With the usual
// uncentred count 1 + (L - n_fft) / hop, n_fft 512 and hop 128, every L from 896 to 1023 gives 4
// frames.
ffi::Error ffi_stft_adjoint_impl(ffi::AnyBuffer g, ffi::AnyBuffer window,
                                 ffi::Result<ffi::AnyBuffer> gx, std::int64_t n_fft,
                                 std::int64_t hop, std::int64_t center, std::int64_t length) {
  const BufferView cot = view_of(g);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*gx);
  // A failed check returns before the driver runs, so nothing has been written to the result
  // through this function. The checks also see n_fft and hop before they are narrowed to 32 bits.
  if (ffi::Error error = stft_adjoint_validate(cot, win, result, n_fft, hop, length);
      error.failure()) {
    return error;
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  // The cotangent is complex and there is no signal buffer to ask, so C128 selects the double
  // driver, which yields a gradient in the matching real precision.
  if (cot.is(ElementType::kC128)) {
    stft_adjoint_typed_f64(cot, win, result, n, h, center != 0, length);
  } else {
    stft_adjoint_typed_f32(cot, win, result, n, h, center != 0, length);
  }
  return ffi::Error::Success();
}

// Here the signal itself is an input, since magnitude, power and dB are not linear and their slope
// depends on it. That also makes a length attribute needless: the signal buffer carries its own.
ffi::Error ffi_stft_adjoint_mode_impl(ffi::AnyBuffer g, ffi::AnyBuffer x, ffi::AnyBuffer window,
                                      ffi::Result<ffi::AnyBuffer> gx, std::int64_t n_fft,
                                      std::int64_t hop, std::int64_t center,
                                      std::string_view output, double eps) {
  // Parsing has to come first because the kind is an argument of the buffer check as well as of
  // the driver. Unknown text throws instead of returning an error.
  const OutputKind kind = parse_output_attr(output);
  const BufferView cot = view_of(g);
  const BufferView signal = view_of(x);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*gx);
  if (ffi::Error error = stft_adjoint_mode_validate(cot, signal, win, result, kind, n_fft, hop);
      error.failure()) {
    return error;
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  // The signal decides the precision here, not the cotangent as in the plain adjoint above.
  if (signal.is(ElementType::kF64)) {
    stft_adjoint_mode_typed_f64(cot, signal, win, result, n, h, center != 0, kind, eps);
  } else {
    // eps stays a double even on the float path.
    stft_adjoint_mode_typed_f32(cot, signal, win, result, n, h, center != 0, kind, eps);
  }
  return ffi::Error::Success();
}

}  // namespace

XLA_FFI_Error* ffi_stft_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<2>()
        .Attr<std::int64_t>("n_fft")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("center")
        .Attr<std::int64_t>("length")
        .To(guarded<ffi_stft_adjoint_impl>);
  });
}

XLA_FFI_Error* ffi_stft_adjoint_mode_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // The list differs from that of wispen_stft, which binds win_kind between center and output.
    // Copying a binding from one to the other would shift the arguments against the impl's
    // parameters.
    return bind_buffers<3>()
        .Attr<std::int64_t>("n_fft")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("center")
        .Attr<std::string_view>("output")
        .Attr<double>("eps")
        .To(guarded<ffi_stft_adjoint_mode_impl>);
  });
}

}  // namespace wispen::jax
