// The back-projection shared by the CPU adjoints of the framed forward operations: per-frame
// one-sided spectrum gradients D are taken through the inverse real transform (the adjoint of
// the forward real FFT: interior bins count once, bin 0 and bin n_fft / 2 by their real part),
// multiplied by the window and overlap-added onto the padded signal, block by block; the
// gradient of the centre padding is then folded back onto the samples it reflects.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>

#include "common/modes/output_kind.h"

namespace wispen {

// Delivers the spectrum gradients of frames f .. f + count - 1 of batch row b into d, count rows
// of n_fft / 2 + 1 complex values. Called from the worker threads; must only read shared data.
template <class Real>
using SpectrumGradient =
    std::function<void(std::int64_t b, std::int64_t f, std::int32_t count, std::complex<Real>* d)>;

// Receives, per block of padded positions [s0, s1) of batch row b, the block's sum of the
// frames' overlap-added time gradients (acc[p - s0] for position p). Blocks of a row are
// disjoint and cover [0, (frames - 1)·hop + n_fft); called from the worker threads, one block
// per call.
template <class Real>
using BlockGradient =
    std::function<void(std::int64_t b, std::int64_t s0, std::int64_t s1, const Real* acc)>;

// The block walk of the framed adjoints: the padded signal is cut into blocks of whole hops
// (block_rows of the frame length's rows_per_task), one task per block of one row; the frames
// that overlap a block are taken in increasing order in groups of rows_per_task, their
// spectrum gradients (from produce) go through the adjoint of the forward real FFT, are
// multiplied by the window (none when null) and summed into the block from zero, so every
// position receives its frames in increasing order; consume gets each finished block. With
// carry, a task that runs consecutive blocks of a row keeps the time gradients of the frames
// that reach into its next block and adds them there first instead of asking produce again
// (the same values where a frame's transform does not depend on the other frames of its group,
// as for even lengths with a fast half).
template <class Real>
void overlap_add_frame_gradients(std::int64_t batch, std::int64_t frames, const Real* window,
                                 std::int32_t n_fft, std::int32_t hop,
                                 const SpectrumGradient<Real>& produce,
                                 const BlockGradient<Real>& consume, bool carry);

// The signal gradient, batch rows of `length` >= 1 samples written to out, of `frames` frames
// per row whose spectrum gradients `produce` gives. Samples that no frame reaches are zero.
template <class Real>
void backproject_frame_spectra(std::int64_t batch, std::int64_t frames, const Real* window,
                               std::int32_t n_fft, std::int32_t hop, bool center,
                               std::int64_t length, Real* out,
                               const SpectrumGradient<Real>& produce);

// The forward spectra of frames f .. f + count - 1 of row b of x (batch rows of `length` >= 1
// samples), windowed and reflect-padded by pad as the STFT frames them, into d (count rows of
// n_fft / 2 + 1 bins). Uses the calling thread's workspace frame rows.
template <class Real>
void recompute_frame_spectra(const Real* x, std::int64_t length, std::int64_t b, std::int64_t f,
                             std::int32_t count, const Real* window, std::int32_t n_fft,
                             std::int32_t hop, std::int64_t pad, std::complex<Real>* d);

// The gradient of the complex STFT (stft_kernel, kind complex) for a cotangent cot of
// [B, n_fft / 2 + 1, frames] complex values, bins-major.
template <class Real>
void stft_adjoint_kernel(std::int64_t batch, std::int64_t frames, const Real* window,
                         std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length,
                         Real* out, const std::complex<Real>* cot);

// The gradient of the STFT through a real output kind (magnitude, power or dB with eps) for a
// real cotangent cot [B, n_fft / 2 + 1, frames], bins-major, of the signal x [B, length].
// Each frame's forward spectrum is recomputed from x inside the block that needs it.
template <class Real>
void stft_adjoint_mode_kernel(const Real* x, std::int64_t batch, std::int64_t frames,
                              const Real* window, std::int32_t n_fft, std::int32_t hop, bool center,
                              std::int64_t length, Real* out, const Real* cot, OutputKind kind,
                              Real eps);

}  // namespace wispen
