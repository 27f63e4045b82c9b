// Error plumbing of the handler frame.
#include "jax/ffi_handler_frame.h"

namespace wispen::jax {

XLA_FFI_Error* frame_invalid_argument(const XLA_FFI_CallFrame* frame, const std::string& message) {
  XLA_FFI_Error_Create_Args args;
  args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
  args.extension_start = nullptr;
  args.errc = XLA_FFI_Error_Code_INVALID_ARGUMENT;
  // Borrows the string's storage, so message must stay alive until the create call below returns.
  args.message = message.c_str();
  return frame->api->XLA_FFI_Error_Create(&args);
}

// Call this from inside a catch block only: the bare throw rethrows the current exception and
// terminates the process when there is none. The outer try catches a failed string allocation in
// the inner handlers.
std::string current_exception_text() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      const char* text = e.what();
      return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown error");
    } catch (...) {
      return "unknown error";
    }
  } catch (...) {
    return {};  // the message itself could not be allocated
  }
}

ffi::Error error_from_current_exception() noexcept {
  try {
    return ffi::Error::InvalidArgument(current_exception_text());
  } catch (...) {
    // Reached when building the normal error throws; an empty message avoids needing another
    // allocation for the text.
    return ffi::Error(ffi::ErrorCode::kInvalidArgument, std::string());
  }
}

XLA_FFI_Error* refuse_unbound_attributes(const XLA_FFI_CallFrame* frame) {
  if (frame->struct_size != XLA_FFI_CallFrame_STRUCT_SIZE) return nullptr;  // the kit refuses
  // Metadata queries are let through so that the kit can answer them. A normal frame with 2
  // attributes is refused with "expected 0 but got 2".
  const bool metadata_query = frame->extension_start != nullptr &&
                              frame->extension_start->type == XLA_FFI_Extension_Metadata;
  if (metadata_query || frame->attrs.size == 0) return nullptr;
  return frame_invalid_argument(
      frame, "Wrong number of attributes: expected 0 but got " + std::to_string(frame->attrs.size));
}

}  // namespace wispen::jax
