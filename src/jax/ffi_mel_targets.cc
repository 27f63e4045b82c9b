// FFI targets wispen_mel and wispen_mel_adjoint: the output text, then the plan looked up by
// plan_key, then the checks; the double driver for a float64 signal. The mel result is
// frame-major [B, frames, n_mels]; the adjoint takes its cotangent band-major
// [B, n_mels, frames]. win_kind is bound (callers pass it) but unused.
#include <cstdint>
#include <string_view>

#include "engine/framed/plan_registry.h"
#include "jax/ffi_buffers.h"
#include "jax/ffi_framed_checks.h"
#include "jax/ffi_framed_drivers.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"
#include "jax/output_kind.h"

namespace wispen::jax {
namespace {

// win_kind has no name here but has to keep its place between center and output, because the
// attributes reach the function by position.
ffi::Error ffi_mel_impl(ffi::AnyBuffer x, ffi::AnyBuffer window, ffi::Result<ffi::AnyBuffer> m,
                        std::string_view plan_key, std::int64_t n_fft, std::int64_t hop,
                        std::int64_t center, std::int64_t /*win_kind*/, std::string_view output,
                        double power, double eps) {
  // Bad text leaves by an exception, while the buffer checks below report through a returned
  // ffi::Error. As this runs first, a call with both a bad output and an unknown plan_key fails on
  // the output.
  const OutputKind kind = parse_output_attr(output);
  // The lookup comes before the checks because they compare against the plan's n_bands and n_bins.
  // The plan is held by reference, so it has to stay alive until the driver returns.
  const MelPlan& plan = mel_registry_lookup(plan_key);
  const BufferView signal = view_of(x);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*m);
  if (ffi::Error error =
          mel_validate(signal, win, result, plan.n_bands, plan.n_bins, n_fft, hop, center, power);
      error.failure()) {
    return error;
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  // The signal alone picks the precision; the window is handed on as a view whatever its element
  // type.
  if (signal.is(ElementType::kF64)) {
    mel_typed_f64(signal, win, plan, result, n, h, center != 0, kind, power, eps);
  } else {
    mel_typed_f32(signal, win, plan, result, n, h, center != 0, kind, power, eps);
  }
  return ffi::Error::Success();
}

// The signal is an input next to its cotangent because the mel output is not linear in it: the
// slope of a squared magnitude, for example, depends on the value at which it is taken. The result
// is the gradient for that signal.
ffi::Error ffi_mel_adjoint_impl(ffi::AnyBuffer g, ffi::AnyBuffer x, ffi::AnyBuffer window,
                                ffi::Result<ffi::AnyBuffer> gx, std::string_view plan_key,
                                std::int64_t n_fft, std::int64_t hop, std::int64_t center,
                                std::int64_t /*win_kind*/, std::string_view output, double power,
                                double eps) {
  const OutputKind kind = parse_output_attr(output);
  const MelPlan& plan = mel_registry_lookup(plan_key);
  const BufferView cot = view_of(g);
  const BufferView signal = view_of(x);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*gx);
  // Unlike mel_validate, this check is not given center; that flag first matters in the driver
  // call.
  if (ffi::Error error = mel_adjoint_validate(cot, signal, win, result, plan.n_bands, plan.n_bins,
                                              n_fft, hop, power);
      error.failure()) {
    return error;
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  // The choice follows the signal and not the cotangent, so both mel targets pick the same
  // precision for the same signal.
  if (signal.is(ElementType::kF64)) {
    mel_adjoint_typed_f64(cot, signal, win, plan, result, n, h, center != 0, kind, power, eps);
  } else {
    mel_adjoint_typed_f32(cot, signal, win, plan, result, n, h, center != 0, kind, power, eps);
  }
  return ffi::Error::Success();
}

}  // namespace

XLA_FFI_Error* ffi_mel_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // The impl also takes plan_key, n_fft, hop, center and win_kind, so bind_plan_framing has to
    // supply those five, in that order, ahead of the three attributes added here.
    return bind_plan_framing<2>()
        .Attr<std::string_view>("output")
        .Attr<double>("power")
        .Attr<double>("eps")
        .To(guarded<ffi_mel_impl>);
  });
}

XLA_FFI_Error* ffi_mel_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // Three input buffers: cotangent, signal, window. The attributes are those of the forward
    // target, so one set of values serves both calls.
    return bind_plan_framing<3>()
        .Attr<std::string_view>("output")
        .Attr<double>("power")
        .Attr<double>("eps")
        .To(guarded<ffi_mel_adjoint_impl>);
  });
}

}  // namespace wispen::jax
