// The short-time Fourier transform of a batch of real signals on the CPU: one row of
// n_fft / 2 + 1 bins per frame, frame-major ([B, frames, bins]), stored as complex spectrum,
// magnitude, power or dB (10 log10(power + eps), no floor). Frames are reflect-padded by
// n_fft / 2 when centred and multiplied by the window before the transform.
#pragma once

#include <cstdint>

namespace wispen {

// Kernels on plain arrays: signal B rows of L samples, window n_fft values, out B x frames x
// bins elements (complex values for kind 0, reals otherwise). The float kernel narrows eps.
void stft_kernel_f64(const double* signal, std::int64_t batch, std::int64_t length,
                     const double* window, std::int32_t n_fft, std::int32_t hop, bool center,
                     std::int32_t kind, double eps, void* out);
void stft_kernel_f32(const float* signal, std::int64_t batch, std::int64_t length,
                     const float* window, std::int32_t n_fft, std::int32_t hop, bool center,
                     std::int32_t kind, double eps, void* out);

}  // namespace wispen
