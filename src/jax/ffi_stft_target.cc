// FFI target wispen_stft: the output text first, then the buffer checks, then the double
// driver for an F64 signal and the float driver otherwise. win_kind is bound (callers pass it)
// but unused: the window always arrives as the window buffer.
#include <cstdint>
#include <string_view>

#include "jax/ffi_buffer_checks.h"
#include "jax/ffi_buffers.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"
#include "jax/ffi_typed_drivers.h"
#include "jax/output_kind.h"

namespace wispen::jax {
namespace {

ffi::Error ffi_stft_impl(ffi::AnyBuffer x, ffi::AnyBuffer window, ffi::Result<ffi::AnyBuffer> s,
                         std::int64_t n_fft, std::int64_t hop, std::int64_t center,
                         std::int64_t /*win_kind*/, std::string_view output, double eps) {
  const std::int32_t kind = parse_output_attr(output);
  const BufferView signal = view_of(x);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*s);
  if (ffi::Error error = stft_validate(signal, win, result, kind, n_fft, hop, center);
      error.failure()) {
    return error;
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  if (signal.is(ElementType::kF64)) {
    stft_typed_f64(signal, win, result, n, h, center != 0, kind, eps);
  } else {
    stft_typed_f32(signal, win, result, n, h, center != 0, kind, eps);
  }
  return ffi::Error::Success();
}

}  // namespace

XLA_FFI_Error* ffi_stft_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<2>()
        .Attr<std::int64_t>("n_fft")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("center")
        .Attr<std::int64_t>("win_kind")
        .Attr<std::string_view>("output")
        .Attr<double>("eps")
        .To(guarded<ffi_stft_impl>);
  });
}

}  // namespace wispen::jax
