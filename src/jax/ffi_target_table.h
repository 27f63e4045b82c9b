// The table of FFI targets that the module offers: one row per target, in the order that
// handlers() reports them. Rows are data; the handler functions live beside their impls.
#pragma once

#include <vector>

#include "xla/ffi/api/c_api.h"

namespace wispen::jax {

// One target: its name ("wispen_" + operation) and its handler per platform (null: none).
struct FfiTargetRecord {
  const char* name;
  XLA_FFI_Handler* cpu;
  XLA_FFI_Handler* cuda;
  XLA_FFI_Handler* rocm;
};

// The process-wide, immutable target table, built on the first call.
const std::vector<FfiTargetRecord>& ffi_target_table();

// Handler functions, reached by XLA only through the addresses in the table.
XLA_FFI_Error* ffi_stft_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_stft_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_stft_adjoint_mode_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_istft_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_istft_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_mel_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_mel_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_cepstra_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_cepstra_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_fft_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_rfft_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_irfft_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_conv_direct_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_conv_fft_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_conv_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_griffinlim_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_lfilter_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_cqt_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_cqt_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_icqt_direct_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_icqt_cg_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_chroma_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_chroma_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_spectral_plane_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_spectral_plane_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_contrast_plane_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_contrast_plane_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_inverse_mel_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_inverse_mel_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_rms_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_rms_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_onset_strength_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_onset_strength_adjoint_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_tonnetz_handler(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* ffi_tonnetz_adjoint_handler(XLA_FFI_CallFrame* frame);

}  // namespace wispen::jax
