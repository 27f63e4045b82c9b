// The inverse STFT on the CPU and its adjoint. Every frame's one-sided spectrum is
// inverse-transformed, multiplied by the window and overlap-added; the sum is divided by the
// overlap-added squared window (the window envelope) wherever that envelope exceeds the
// smallest positive normal number of the element type, and kept as it is elsewhere. Output
// sample t of a row is padded position t + pad (pad = n_fft / 2 when centred, else 0).
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace wispen {

// The overlap-added squared window of `frames` frames of n_fft samples hop apart, in compact
// form: explicit values where frames start and end, one period of hop values in between.
template <class Real>
struct WindowEnvelope {
  std::vector<Real> head;      // positions 0 .. head_end - 1
  std::vector<Real> periodic;  // positions head_end .. tail_start - 1, by p mod period
  std::vector<Real> tail;      // positions tail_start .. total - 1
  std::int64_t head_end = 0;
  std::int64_t tail_start = 0;
  std::int64_t period = 1;

  Real at(std::int64_t p) const {
    if (p < head_end) return head[static_cast<std::size_t>(p)];
    if (p < tail_start) return periodic[static_cast<std::size_t>(p % period)];
    return tail[static_cast<std::size_t>(p - tail_start)];
  }
};

// The envelope of the window squares wsq (n_fft values) over `frames` frames covering `total`
// = n_fft + (frames - 1) * hop padded positions.
template <class Real>
WindowEnvelope<Real> window_square_envelope(const Real* wsq, std::int32_t n_fft, std::int32_t hop,
                                            std::int64_t frames, std::int64_t total);
inline WindowEnvelope<double> window_square_envelope_f64(const double* wsq, std::int32_t n_fft,
                                                         std::int32_t hop, std::int64_t frames,
                                                         std::int64_t total) {
  return window_square_envelope<double>(wsq, n_fft, hop, frames, total);
}
inline WindowEnvelope<float> window_square_envelope_f32(const float* wsq, std::int32_t n_fft,
                                                        std::int32_t hop, std::int64_t frames,
                                                        std::int64_t total) {
  return window_square_envelope<float>(wsq, n_fft, hop, frames, total);
}

// The iSTFT of B spectra of `frames` frames of n_fft / 2 + 1 bins each into B rows of out_len
// samples. Bin k of frame f of row b is spec[b * batch_stride + f * frame_stride + k *
// bin_stride]; a negative batch_stride or frame_stride selects the frame-major default (bins x
// frames, bins). wsq (n_fft window squares) and envelope are optional (null: built here) and
// only read. Samples the frames do not reach are zero. The imaginary parts of bin 0 and of bin
// n_fft / 2 (even n_fft) are ignored.
template <class Real>
void istft_kernel(const std::complex<Real>* spec, std::int64_t batch, std::int64_t frames,
                  const Real* window, std::int32_t n_fft, std::int32_t hop, bool center, Real* out,
                  std::int64_t out_len, std::int64_t batch_stride, std::int64_t bin_stride,
                  std::int64_t frame_stride, const Real* wsq, const WindowEnvelope<Real>* envelope);
inline void istft_kernel_f64(const std::complex<double>* spec, std::int64_t batch,
                             std::int64_t frames, const double* window, std::int32_t n_fft,
                             std::int32_t hop, bool center, double* out, std::int64_t out_len,
                             std::int64_t batch_stride, std::int64_t bin_stride,
                             std::int64_t frame_stride, const double* wsq,
                             const WindowEnvelope<double>* envelope) {
  istft_kernel<double>(spec, batch, frames, window, n_fft, hop, center, out, out_len, batch_stride,
                       bin_stride, frame_stride, wsq, envelope);
}
inline void istft_kernel_f32(const std::complex<float>* spec, std::int64_t batch,
                             std::int64_t frames, const float* window, std::int32_t n_fft,
                             std::int32_t hop, bool center, float* out, std::int64_t out_len,
                             std::int64_t batch_stride, std::int64_t bin_stride,
                             std::int64_t frame_stride, const float* wsq,
                             const WindowEnvelope<float>* envelope) {
  istft_kernel<float>(spec, batch, frames, window, n_fft, hop, center, out, out_len, batch_stride,
                      bin_stride, frame_stride, wsq, envelope);
}

// The gradient of istft_kernel's output (frames = nf, out_len = length) with respect to the
// real and imaginary parts of every bin: g is B rows of length values, out B x nf x (n_fft / 2
// + 1) complex values, frame-major. The imaginary parts of bin 0 and bin n_fft / 2 (even n_fft)
// get 0; every other bin gets twice the real FFT of its windowed, envelope-divided frame.
template <class Real>
void istft_adjoint_kernel(const Real* g, std::int64_t batch, std::int64_t nf, const Real* window,
                          std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length,
                          std::complex<Real>* out);
inline void istft_adjoint_kernel_f64(const double* g, std::int64_t batch, std::int64_t nf,
                                     const double* window, std::int32_t n_fft, std::int32_t hop,
                                     bool center, std::int64_t length, std::complex<double>* out) {
  istft_adjoint_kernel<double>(g, batch, nf, window, n_fft, hop, center, length, out);
}
inline void istft_adjoint_kernel_f32(const float* g, std::int64_t batch, std::int64_t nf,
                                     const float* window, std::int32_t n_fft, std::int32_t hop,
                                     bool center, std::int64_t length, std::complex<float>* out) {
  istft_adjoint_kernel<float>(g, batch, nf, window, n_fft, hop, center, length, out);
}

}  // namespace wispen
