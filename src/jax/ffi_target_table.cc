// Target rows in table order. A target joins the table when its handler is built.
#include "jax/ffi_target_table.h"

namespace wispen::jax {

// The rows are read by handlers(), which turns each one into a Python dict entry keyed by name.
// Names must therefore be unique: a second row with the same name would replace the first entry in
// that dict without an error. A new target needs its handler declared in the header and a row
// here; the row's position sets its place in the reported order.
const std::vector<FfiTargetRecord>& ffi_target_table() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, and does not depend on the initialisation order of other files. Each row fills name,
  // cpu, cuda, rocm in that order. A null cuda or rocm makes handlers() leave the key out, but cpu
  // is written without a null test, so every row has to name a CPU handler.
  static const std::vector<FfiTargetRecord> table{
      {"wispen_stft", &ffi_stft_handler, nullptr, nullptr},
      {"wispen_stft_adjoint", &ffi_stft_adjoint_handler, nullptr, nullptr},
      {"wispen_stft_adjoint_mode", &ffi_stft_adjoint_mode_handler, nullptr, nullptr},
      {"wispen_istft", &ffi_istft_handler, nullptr, nullptr},
      {"wispen_istft_adjoint", &ffi_istft_adjoint_handler, nullptr, nullptr},
      {"wispen_mel", &ffi_mel_handler, nullptr, nullptr},
      {"wispen_mel_adjoint", &ffi_mel_adjoint_handler, nullptr, nullptr},
      {"wispen_cepstra", &ffi_cepstra_handler, nullptr, nullptr},
      {"wispen_cepstra_adjoint", &ffi_cepstra_adjoint_handler, nullptr, nullptr},
      {"wispen_fft", &ffi_fft_handler, nullptr, nullptr},
      {"wispen_rfft", &ffi_rfft_handler, nullptr, nullptr},
      {"wispen_irfft", &ffi_irfft_handler, nullptr, nullptr},
      {"wispen_conv_direct", &ffi_conv_direct_handler, nullptr, nullptr},
      {"wispen_conv_fft", &ffi_conv_fft_handler, nullptr, nullptr},
      {"wispen_conv_adjoint", &ffi_conv_adjoint_handler, nullptr, nullptr},
      {"wispen_griffinlim", &ffi_griffinlim_handler, nullptr, nullptr},
      {"wispen_lfilter", &ffi_lfilter_handler, nullptr, nullptr},
      {"wispen_cqt", &ffi_cqt_handler, nullptr, nullptr},
      {"wispen_cqt_adjoint", &ffi_cqt_adjoint_handler, nullptr, nullptr},
      {"wispen_icqt_direct", &ffi_icqt_direct_handler, nullptr, nullptr},
      {"wispen_icqt_cg", &ffi_icqt_cg_handler, nullptr, nullptr},
      {"wispen_chroma", &ffi_chroma_handler, nullptr, nullptr},
      {"wispen_chroma_adjoint", &ffi_chroma_adjoint_handler, nullptr, nullptr},
      {"wispen_spectral_plane", &ffi_spectral_plane_handler, nullptr, nullptr},
      {"wispen_spectral_plane_adjoint", &ffi_spectral_plane_adjoint_handler, nullptr, nullptr},
      {"wispen_contrast_plane", &ffi_contrast_plane_handler, nullptr, nullptr},
      {"wispen_contrast_plane_adjoint", &ffi_contrast_plane_adjoint_handler, nullptr, nullptr},
      {"wispen_inverse_mel", &ffi_inverse_mel_handler, nullptr, nullptr},
      {"wispen_inverse_mel_adjoint", &ffi_inverse_mel_adjoint_handler, nullptr, nullptr},
      {"wispen_rms", &ffi_rms_handler, nullptr, nullptr},
      {"wispen_rms_adjoint", &ffi_rms_adjoint_handler, nullptr, nullptr},
      {"wispen_onset_strength", &ffi_onset_strength_handler, nullptr, nullptr},
      {"wispen_onset_strength_adjoint", &ffi_onset_strength_adjoint_handler, nullptr, nullptr},
      {"wispen_tonnetz", &ffi_tonnetz_handler, nullptr, nullptr},
      {"wispen_tonnetz_adjoint", &ffi_tonnetz_adjoint_handler, nullptr, nullptr},
  };
  // Callers get a reference to the one shared vector, not a copy. It is const and never grows, so
  // row addresses hold for as long as the table lives.
  return table;
}

}  // namespace wispen::jax
