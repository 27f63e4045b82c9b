// FFI targets wispen_cepstra and wispen_cepstra_adjoint: the plan looked up by plan_key (and
// its mel filterbank, whose width must fit n_fft), then the checks; the double driver for a
// float64 signal. The cepstra are written frame-major (coefficient k of frame f of signal b at
// (b * frames + f) * n_out + k) under the declared shape [B, n_out, frames]; the adjoint reads
// its cotangent band-major, at (b * n_out + k) * frames + f. win_kind is bound but unused.
#include <cstdint>
#include <string_view>

#include "engine/framed/plan_registry.h"
#include "jax/ffi_buffers.h"
#include "jax/ffi_framed_checks.h"
#include "jax/ffi_framed_drivers.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"

namespace wispen::jax {
namespace {

ffi::Error ffi_cepstra_impl(ffi::AnyBuffer x, ffi::AnyBuffer window, ffi::Result<ffi::AnyBuffer> c,
                            std::string_view plan_key, std::int64_t n_fft, std::int64_t hop,
                            std::int64_t center, std::int64_t /*win_kind*/, double top_db,
                            double eps) {
  const CepstraPlan& plan = cepstra_registry_lookup(plan_key);
  const MelPlan& mel = mel_registry_lookup(plan.mel_key);
  const BufferView signal = view_of(x);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*c);
  if (ffi::Error error =
          cepstra_validate(signal, win, result, plan.n_out, mel.n_bins, n_fft, hop, center);
      error.failure()) {
    return error;
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  if (signal.is(ElementType::kF64)) {
    cepstra_typed_f64(signal, win, plan, result, n, h, center != 0, top_db, eps);
  } else {
    cepstra_typed_f32(signal, win, plan, result, n, h, center != 0, top_db, eps);
  }
  return ffi::Error::Success();
}

ffi::Error ffi_cepstra_adjoint_impl(ffi::AnyBuffer gc, ffi::AnyBuffer x, ffi::AnyBuffer window,
                                    ffi::Result<ffi::AnyBuffer> gx, std::string_view plan_key,
                                    std::int64_t n_fft, std::int64_t hop, std::int64_t center,
                                    std::int64_t /*win_kind*/, double top_db, double eps) {
  const CepstraPlan& plan = cepstra_registry_lookup(plan_key);
  const MelPlan& mel = mel_registry_lookup(plan.mel_key);
  const BufferView cot = view_of(gc);
  const BufferView signal = view_of(x);
  const BufferView win = view_of(window);
  const BufferView result = view_of(*gx);
  if (ffi::Error error =
          cepstra_validate(signal, win, cot, plan.n_out, mel.n_bins, n_fft, hop, center);
      error.failure()) {
    return error;
  }
  if (result.rank() != 2 || result.dims[0] != signal.dims[0] || result.dims[1] != signal.dims[1] ||
      result.element_type != signal.element_type) {
    return ffi::Error::InvalidArgument("cepstra adjoint: output must match the signal");
  }
  const auto n = static_cast<std::int32_t>(n_fft);
  const auto h = static_cast<std::int32_t>(hop);
  if (signal.is(ElementType::kF64)) {
    cepstra_adjoint_typed_f64(cot, signal, win, plan, result, n, h, center != 0, top_db, eps);
  } else {
    cepstra_adjoint_typed_f32(cot, signal, win, plan, result, n, h, center != 0, top_db, eps);
  }
  return ffi::Error::Success();
}

}  // namespace

XLA_FFI_Error* ffi_cepstra_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_plan_framing<2>().Attr<double>("top_db").Attr<double>("eps").To(
        guarded<ffi_cepstra_impl>);
  });
}

XLA_FFI_Error* ffi_cepstra_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_plan_framing<3>().Attr<double>("top_db").Attr<double>("eps").To(
        guarded<ffi_cepstra_adjoint_impl>);
  });
}

}  // namespace wispen::jax
