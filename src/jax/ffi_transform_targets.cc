// FFI targets of the plain transforms: wispen_fft, wispen_rfft, wispen_irfft. Each impl checks
// its buffers, picks the double driver when the input is C128 / F64 and the float driver
// otherwise, and lets the engine write straight into XLA's result buffer.
#include <cstdint>

#include "jax/ffi_buffer_checks.h"
#include "jax/ffi_buffers.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"
#include "jax/ffi_typed_drivers.h"

namespace wispen::jax {
namespace {

// One target serves both directions, with inverse as the switch.
ffi::Error ffi_fft_impl(ffi::AnyBuffer x, ffi::Result<ffi::AnyBuffer> y, std::int64_t inverse) {
  const BufferView in = view_of(x);
  const BufferView out = view_of(*y);
  if (ffi::Error error = fft_validate(in, out); error.failure()) return error;
  // Stricter than the center flag of the framed targets, where any nonzero value means true: an
  // inverse of 2 is refused here instead of being taken as 1. It runs after the buffer check, so a
  // bad buffer is reported first.
  if (inverse != 0 && inverse != 1)
    return ffi::Error::InvalidArgument("fft: inverse must be 0 or 1");
  if (in.is(ElementType::kC128)) {
    fft_typed_c128(in, out, inverse != 0);
  } else {
    fft_typed_c64(in, out, inverse != 0);
  }
  return ffi::Error::Success();
}

ffi::Error ffi_rfft_impl(ffi::AnyBuffer x, ffi::Result<ffi::AnyBuffer> y) {
  const BufferView in = view_of(x);
  const BufferView out = view_of(*y);
  if (ffi::Error error = rfft_validate(in, out); error.failure()) return error;
  // The input is real, so F64 marks double precision; the result is complex in the same precision.
  if (in.is(ElementType::kF64)) {
    rfft_typed_f64(in, out);
  } else {
    rfft_typed_f32(in, out);
  }
  return ffi::Error::Success();
}

// n has to come from the caller because the bin count is ambiguous: real lengths 8 and 9 both have
// n / 2 + 1 = 5 bins.
ffi::Error ffi_irfft_impl(ffi::AnyBuffer X, ffi::Result<ffi::AnyBuffer> y, std::int64_t n) {
  const BufferView in = view_of(X);
  const BufferView out = view_of(*y);
  // n is checked at 64 bits, together with both shapes, before either branch casts it to int32.
  if (ffi::Error error = irfft_validate(in, out, n); error.failure()) return error;
  // The input is the complex side here, so C128 is tested even though the double driver writes
  // float64.
  if (in.is(ElementType::kC128)) {
    irfft_typed_f64(in, out, static_cast<std::int32_t>(n));
  } else {
    irfft_typed_f32(in, out, static_cast<std::int32_t>(n));
  }
  return ffi::Error::Success();
}

}  // namespace

XLA_FFI_Error* ffi_fft_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<1>().Attr<std::int64_t>("inverse").To(guarded<ffi_fft_impl>);
  });
}

XLA_FFI_Error* ffi_rfft_handler(XLA_FFI_CallFrame* frame) {
  // This target has no attributes, and it is the one handler in this group that passes false where
  // the others pass true.
  return call_bound_handler<false>(frame,
                                   [] { return bind_buffers<1>().To(guarded<ffi_rfft_impl>); });
}

XLA_FFI_Error* ffi_irfft_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(
      frame, [] { return bind_buffers<1>().Attr<std::int64_t>("n").To(guarded<ffi_irfft_impl>); });
}

}  // namespace wispen::jax
