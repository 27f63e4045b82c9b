// FFI target wispen_griffinlim: the checks first, then the double driver for a float64
// magnitude and the float driver otherwise. Magnitude and phase are frame-major,
// [B, frames, bins], as the STFT writes them.
#include <cstdint>

#include "jax/ffi_buffers.h"
#include "jax/ffi_framed_checks.h"
#include "jax/ffi_framed_drivers.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"

namespace wispen::jax {
namespace {

// Validates first and converts afterwards. The drivers check nothing, so no path may reach them
// before griffinlim_validate has succeeded.
ffi::Error ffi_griffinlim_impl(ffi::AnyBuffer s, ffi::AnyBuffer ang, ffi::AnyBuffer window,
                               ffi::Result<ffi::AnyBuffer> y, std::int64_t n_fft, std::int64_t hop,
                               std::int64_t center, std::int64_t n_iter, double momentum,
                               std::int64_t length) {
  const BufferView magnitude = view_of(s);
  const BufferView phase = view_of(ang);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*y);
  if (ffi::Error error =
          griffinlim_validate(magnitude, phase, win, result, n_fft, hop, center, n_iter, length);
      error.failure()) {
    return error;
  }
  // These narrowings rely on the validation above: n_iter, for instance, has been confirmed to fit
  // int32. Moving them ahead of it could silently truncate an oversized attribute.
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  const auto iters = static_cast<std::int32_t>(n_iter);
  // The magnitude alone decides the precision; the phase was already required to be the matching
  // complex type, so the driver's cast of it holds.
  if (magnitude.is(ElementType::kF64)) {
    griffinlim_typed_f64(magnitude, phase, win, result, n, h, center != 0, iters, momentum, length);
  } else {
    griffinlim_typed_f32(magnitude, phase, win, result, n, h, center != 0, iters, momentum, length);
  }
  return ffi::Error::Success();
}

}  // namespace

XLA_FFI_Error* ffi_griffinlim_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // Three arguments are bound in the impl's order, magnitude, phase, window, then the result.
    // The attributes must follow in the order of the impl's remaining parameters, since values are
    // passed by position although they are looked up by name.
    return bind_buffers<3>()
        .Attr<std::int64_t>("n_fft")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("center")
        .Attr<std::int64_t>("n_iter")
        .Attr<double>("momentum")
        .Attr<std::int64_t>("length")
        .To(guarded<ffi_griffinlim_impl>);
  });
}

}  // namespace wispen::jax
