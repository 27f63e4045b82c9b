// Typed drivers of the iSTFT and STFT adjoint targets: each reads its sizes from the decoded
// buffers, loads the window's first n_fft values in the driver's precision and calls the engine
// kernel. They check nothing: the targets have checked ranks, shapes and element types before the
// call.
#pragma once

#include <cstdint>

#include "common/modes/output_kind.h"
#include "engine/framed/plan_registry.h"
#include "jax/buffer_view.h"

namespace wispen {

// Spectrum [B, d1, frames] (bins-major) -> result B rows of out_len samples.
void istft_typed_f64(const BufferView& spectrum, const BufferView& window, const BufferView& result,
                     std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t out_len);
void istft_typed_f32(const BufferView& spectrum, const BufferView& window, const BufferView& result,
                     std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t out_len);

// Signal gradient [B, length] -> spectrum gradient [B, nf, n_fft/2+1] (frame-major).
void istft_adjoint_typed_f64(const BufferView& g, const BufferView& window,
                             const BufferView& result, std::int32_t n_fft, std::int32_t hop,
                             bool center, std::int64_t nf);
void istft_adjoint_typed_f32(const BufferView& g, const BufferView& window,
                             const BufferView& result, std::int32_t n_fft, std::int32_t hop,
                             bool center, std::int64_t nf);

// Complex cotangent [B, bins, frames] -> signal gradient [B, length].
void stft_adjoint_typed_f64(const BufferView& cot, const BufferView& window, const BufferView& out,
                            std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length);
void stft_adjoint_typed_f32(const BufferView& cot, const BufferView& window, const BufferView& out,
                            std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length);

// Real cotangent [B, bins, frames] of an output kind, signal [B, L] -> signal gradient [B, L].
void stft_adjoint_mode_typed_f64(const BufferView& g, const BufferView& x, const BufferView& window,
                                 const BufferView& out, std::int32_t n_fft, std::int32_t hop,
                                 bool center, OutputKind kind, double eps);
void stft_adjoint_mode_typed_f32(const BufferView& g, const BufferView& x, const BufferView& window,
                                 const BufferView& out, std::int32_t n_fft, std::int32_t hop,
                                 bool center, OutputKind kind, double eps);

// Magnitude [B, frames, bins], initial phase of its shape -> B rows of the derived out_len.
void griffinlim_typed_f64(const BufferView& s, const BufferView& phase, const BufferView& window,
                          const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                          std::int32_t n_iter, double momentum, std::int64_t length);
void griffinlim_typed_f32(const BufferView& s, const BufferView& phase, const BufferView& window,
                          const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                          std::int32_t n_iter, double momentum, std::int64_t length);

// Signal [B, L] -> mel spectrogram [B, frames, n_bands] of the plan (frame-major).
void mel_typed_f64(const BufferView& x, const BufferView& window, const MelPlan& plan,
                   const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                   OutputKind kind, double power, double eps);
void mel_typed_f32(const BufferView& x, const BufferView& window, const MelPlan& plan,
                   const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                   OutputKind kind, double power, double eps);

// Mel cotangent [B, n_bands, frames] (band-major), signal [B, L] -> signal gradient [B, L].
void mel_adjoint_typed_f64(const BufferView& g, const BufferView& x, const BufferView& window,
                           const MelPlan& plan, const BufferView& out, std::int32_t n_fft,
                           std::int32_t hop, bool center, OutputKind kind, double power,
                           double eps);
void mel_adjoint_typed_f32(const BufferView& g, const BufferView& x, const BufferView& window,
                           const MelPlan& plan, const BufferView& out, std::int32_t n_fft,
                           std::int32_t hop, bool center, OutputKind kind, double power,
                           double eps);

// Signal [B, L] -> cepstra [B, frames, n_out] of the plan (frame-major).
void cepstra_typed_f64(const BufferView& x, const BufferView& window, const CepstraPlan& plan,
                       const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                       double top_db, double eps);
void cepstra_typed_f32(const BufferView& x, const BufferView& window, const CepstraPlan& plan,
                       const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                       double top_db, double eps);

// Cepstra cotangent [B, n_out, frames] (band-major), signal [B, L] -> signal gradient [B, L].
void cepstra_adjoint_typed_f64(const BufferView& gc, const BufferView& x, const BufferView& window,
                               const CepstraPlan& plan, const BufferView& out, std::int32_t n_fft,
                               std::int32_t hop, bool center, double top_db, double eps);
void cepstra_adjoint_typed_f32(const BufferView& gc, const BufferView& x, const BufferView& window,
                               const CepstraPlan& plan, const BufferView& out, std::int32_t n_fft,
                               std::int32_t hop, bool center, double top_db, double eps);

}  // namespace wispen
