// Mel spectrograms of a batch of signals on the CPU and their gradient with respect to the
// signal. The spectrum is |X| when power is exactly 1 and |X|^2 otherwise (the targets accept
// only 1 and 2); the filterbank is applied through its sparse bands; dB values are
// 10 log10(mel + eps).
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "engine/framed/plan_registry.h"

namespace wispen {

// x: B rows of L samples; out: [B, frames, n_bands], frame-major.
template <class Real>
void mel_kernel(const Real* x, std::int64_t batch, std::int64_t length, const Real* window,
                const std::vector<SparseBand<Real>>& bands, std::int32_t n_fft, std::int32_t hop,
                bool center, bool is_db, double power, double eps, Real* out);

// How the mel adjoint reads its cotangent: the value of band m of frame t of signal b is
// cotangent[b * batch_stride + m * band_stride + t * frame_stride].
template <class Real>
struct MelCotangentView {
  std::int32_t n_bins = 0;
  bool magnitude = false;  // spectrum |X| (power 1), else |X|^2
  std::int64_t frames = 0;
  const std::vector<SparseBand<Real>>* bands = nullptr;
  const Real* cotangent = nullptr;
  std::int64_t batch_stride = 0;
  std::int64_t band_stride = 0;
  std::int64_t frame_stride = 0;
  bool is_db = false;  // the cotangent is that of 10 log10(mel + eps)
  Real eps = 0;
};

// The signal gradient [B, length] of the mel spectrogram for the view's cotangent.
template <class Real>
void mel_adjoint_kernel(const Real* x, std::int64_t batch, const Real* window, std::int32_t n_fft,
                        std::int32_t hop, bool center, std::int64_t length, Real* out,
                        const MelCotangentView<Real>& view);

}  // namespace wispen
