// Griffin-Lim reconstruction with momentum on the CPU: signals rebuilt from magnitude
// spectrograms by alternating the inverse STFT of the magnitude with the current phase and the
// STFT of the result, keeping the phase of the new spectrum pushed away from the previous one.
#pragma once

#include <complex>
#include <cstdint>

namespace wispen {

// Padded extent of `frames` frames and the output length of a reconstruction: `length` when
// positive, else extent - 2 pad, never above extent - pad.
std::int64_t griffinlim_out_len(std::int64_t frames, std::int32_t n_fft, std::int32_t hop,
                                bool center, std::int64_t length);

// magnitude and phase: B x frames x (n_fft / 2 + 1), frame-major; the phase is used as given.
// out: B rows of out_len samples. n_iter <= 0 runs no iteration.
template <class Real>
void griffinlim_kernel(const Real* magnitude, const std::complex<Real>* phase, const Real* window,
                       std::int64_t batch, std::int64_t frames, std::int32_t n_fft,
                       std::int32_t hop, bool center, std::int32_t n_iter, double momentum,
                       std::int64_t out_len, Real* out);

}  // namespace wispen
