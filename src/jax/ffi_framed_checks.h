// Checks of the iSTFT, STFT adjoint, mel, cepstra and Griffin-Lim targets, run before any driver:
// ranks, the transform configuration, the element types (signal and spectrum buffers in the
// precision of the deciding buffer; the window float32 or float64, converted as the STFT converts
// it), the bin count n_fft / 2 + 1, agreeing batches, a window of at least n_fft values and the
// result size the attributes declare. The first failure comes back as an invalid-argument error
// whose text begins with the operation's name.
#pragma once

#include <cstdint>

#include "common/modes/output_kind.h"
#include "jax/buffer_view.h"
#include "xla/ffi/api/ffi.h"

namespace wispen::jax {

// Spectrum z [B, n_fft/2+1, frames] complex64/complex128, window [>= n_fft] float32/float64,
// result y [B, out_len] real in z's precision.
::xla::ffi::Error istft_validate(const BufferView& z, const BufferView& window, const BufferView& y,
                                 std::int64_t n_fft, std::int64_t hop, std::int64_t out_len);

// Signal gradient gy [B, length] float32/float64, window [>= n_fft] float32/float64, result
// gz [B, nf, n_fft/2+1] complex in gy's precision.
::xla::ffi::Error istft_adjoint_validate(const BufferView& gy, const BufferView& window,
                                         const BufferView& gz, std::int64_t n_fft, std::int64_t hop,
                                         std::int64_t nf);

// Cotangent g [B, n_fft/2+1, frames] complex64/complex128, window [>= n_fft] float32/float64,
// result gx [B, length] real in g's precision, length >= 1.
::xla::ffi::Error stft_adjoint_validate(const BufferView& g, const BufferView& window,
                                        const BufferView& gx, std::int64_t n_fft, std::int64_t hop,
                                        std::int64_t length);

// Output kind other than complex; cotangent g [B, n_fft/2+1, frames], signal x [B, L >= 1] and
// result gx [B, L], all float32 or all float64; window [>= n_fft] float32/float64.
::xla::ffi::Error stft_adjoint_mode_validate(const BufferView& g, const BufferView& x,
                                             const BufferView& window, const BufferView& gx,
                                             OutputKind kind, std::int64_t n_fft, std::int64_t hop);

// Magnitude S [B, frames >= 1, n_fft/2+1] real, initial phase of S's shape in the matching
// complex type, window [>= n_fft] float32/float64, n_iter within int32, result
// [B, griffinlim_out_len] in S's precision; centred iterations need a signal estimate of at
// least one sample.
::xla::ffi::Error griffinlim_validate(const BufferView& s, const BufferView& phase,
                                      const BufferView& window, const BufferView& y,
                                      std::int64_t n_fft, std::int64_t hop, std::int64_t center,
                                      std::int64_t n_iter, std::int64_t length);

// power 1 or 2; signal x [B, L] and result m [B, frames, plan_bands] of one float type,
// window [>= n_fft] float32/float64, a plan of n_fft/2+1 bins (plan_bins), at least one sample
// when centred; frames as the STFT counts them.
::xla::ffi::Error mel_validate(const BufferView& x, const BufferView& window, const BufferView& m,
                               std::int32_t plan_bands, std::int32_t plan_bins, std::int64_t n_fft,
                               std::int64_t hop, std::int64_t center, double power);

// power 1 or 2; cotangent g [B, plan_bands, frames], signal x [B, L >= 1] and result gx [B, L]
// of one float type, window [>= n_fft] float32/float64, a plan of n_fft/2+1 bins.
::xla::ffi::Error mel_adjoint_validate(const BufferView& g, const BufferView& x,
                                       const BufferView& window, const BufferView& gx,
                                       std::int32_t plan_bands, std::int32_t plan_bins,
                                       std::int64_t n_fft, std::int64_t hop, double power);

// Signal x [B, L], window [n_fft] and c [B, n_out, frames] (the cepstra, or their cotangent),
// all float32 or all float64; center 0 or 1; a plan of n_fft/2+1 bins (mel_bins); at least one
// sample when centred; frames as the STFT counts them for the call's center.
::xla::ffi::Error cepstra_validate(const BufferView& x, const BufferView& window,
                                   const BufferView& c, std::int32_t n_out, std::int32_t mel_bins,
                                   std::int64_t n_fft, std::int64_t hop, std::int64_t center);

}  // namespace wispen::jax
