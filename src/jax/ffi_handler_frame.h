// The frame every FFI handler of the module shares: the kit handler of a target is bound once,
// on the first call, and kept for the process; every call frame is forwarded to it; and no
// exception ever crosses into XLA. Failures of any kind come back as invalid-argument errors
// carrying the exception's text.
//
// A target is declared in three layers: its impl (checks, dispatch), the binding (buffers and
// named attributes, as a stateless lambda) and a one-line handler function:
//
//   XLA_FFI_Error* ffi_fft_handler(XLA_FFI_CallFrame* frame) {
//     return call_bound_handler<true>(frame, [] {
//       return bind_buffers<1>().Attr<int64_t>("inverse").To(guarded<ffi_fft_impl>);
//     });
//   }
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "xla/ffi/api/ffi.h"

namespace wispen::jax {

namespace ffi = ::xla::ffi;

// An invalid-argument error created through the call frame's API.
XLA_FFI_Error* frame_invalid_argument(const XLA_FFI_CallFrame* frame, const std::string& message);

// The text of the exception being handled ("unknown error" when it carries none).
std::string current_exception_text() noexcept;

// An invalid-argument error made from the exception being handled.
ffi::Error error_from_current_exception() noexcept;

// Refuses a call frame that carries attributes for a target that binds none (the kit itself
// ignores them). Null when the frame is acceptable.
XLA_FFI_Error* refuse_unbound_attributes(const XLA_FFI_CallFrame* frame);

// Binding of k AnyBuffer arguments followed by one AnyBuffer result, for the execute stage.
template <int k, typename Binding>
auto with_buffer_args(Binding&& binding) {
  if constexpr (k == 0) {
    return std::move(binding).template Ret<ffi::AnyBuffer>();
  } else {
    return with_buffer_args<k - 1>(std::move(binding).template Arg<ffi::AnyBuffer>());
  }
}

template <int k>
auto bind_buffers() {
  return with_buffer_args<k>(ffi::Ffi::Bind());
}

// k buffers and the attributes every plan-keyed framed target starts with (the mel and
// cepstra targets): plan_key, n_fft, hop, center, win_kind.
template <int k>
auto bind_plan_framing() {
  return bind_buffers<k>()
      .template Attr<std::string_view>("plan_key")
      .template Attr<std::int64_t>("n_fft")
      .template Attr<std::int64_t>("hop")
      .template Attr<std::int64_t>("center")
      .template Attr<std::int64_t>("win_kind");
}

// Wraps an impl so that exceptions raised below it come back as invalid-argument errors.
template <auto Impl>
struct Guarded;

template <typename... Args, ffi::Error (*Impl)(Args...)>
struct Guarded<Impl> {
  static ffi::Error call(Args... args) noexcept {
    try {
      return Impl(std::move(args)...);
    } catch (...) {
      return error_from_current_exception();
    }
  }
};

template <auto Impl>
inline constexpr auto guarded = &Guarded<Impl>::call;

// Builds the target's kit handler on the first call (thread-safe; a failed build is retried on
// the next call) and forwards the frame to it. MakeHandler is a stateless lambda returning the
// kit's unique_ptr to the bound handler; its type makes the static unique per target.
template <bool kBindsAttributes, typename MakeHandler>
XLA_FFI_Error* call_bound_handler(XLA_FFI_CallFrame* frame, MakeHandler) noexcept {
  try {
    static const ffi::Ffi* const handler = MakeHandler{}().release();
    if constexpr (!kBindsAttributes) {
      if (XLA_FFI_Error* refused = refuse_unbound_attributes(frame)) return refused;
    }
    return handler->Call(frame);
  } catch (...) {
    return frame_invalid_argument(frame, current_exception_text());
  }
}

}  // namespace wispen::jax
