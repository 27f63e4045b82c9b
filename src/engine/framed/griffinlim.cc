// Griffin-Lim: the squared window and its envelope are built once and handed to every inverse
// STFT; all spectra stay frame-major, as the STFT kernel writes them. The element-wise steps
// run on the calling thread between the parallel transforms.
#include "engine/framed/griffinlim.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/modes/output_kind.h"
#include "engine/base/aligned_vector.h"
#include "engine/framed/istft.h"
#include "engine/framed/stft.h"

namespace wispen {
namespace {

// The two overloads let the templated kernel pick the STFT of its precision from the pointer types
// alone.
void stft_complex(const double* y, std::int64_t batch, std::int64_t len, const double* window,
                  std::int32_t n_fft, std::int32_t hop, bool center, std::complex<double>* out) {
  stft_kernel_f64(y, batch, len, window, n_fft, hop, center, OutputKind::kComplex, 0.0, out);
}
void stft_complex(const float* y, std::int64_t batch, std::int64_t len, const float* window,
                  std::int32_t n_fft, std::int32_t hop, bool center, std::complex<float>* out) {
  stft_kernel_f32(y, batch, len, window, n_fft, hop, center, OutputKind::kComplex, 0.0, out);
}

// std::hypot avoids the overflow or underflow that squaring very large or very small parts could
// cause.
double magnitude_of(const std::complex<double>& x) {
  return std::hypot(x.real(), x.imag());
}
float magnitude_of(const std::complex<float>& x) {
  return std::sqrt(x.real() * x.real() + x.imag() * x.imag());
}

}  // namespace

// For 5 frames, n_fft = 8, hop = 2 and centring, pad is 4 and extent 16: the default length is 8,
// a request for 10 is kept and a request for 20 is cut to 12.
std::int64_t griffinlim_out_len(std::int64_t frames, std::int32_t n_fft, std::int32_t hop,
                                bool center, std::int64_t length) {
  const std::int64_t pad = center ? n_fft / 2 : 0;
  const std::int64_t extent = (frames - 1) * hop + n_fft;
  return std::min(length > 0 ? length : extent - 2 * pad, extent - pad);
}

template <class Real>
void griffinlim_kernel(const Real* magnitude, const std::complex<Real>* phase, const Real* window,
                       std::int64_t batch, std::int64_t frames, std::int32_t n_fft,
                       std::int32_t hop, bool center, std::int32_t n_iter, double momentum,
                       std::int64_t out_len, Real* out) {
  using Complex = std::complex<Real>;
  const std::int32_t bins = n_fft / 2 + 1;
  const auto total = static_cast<std::size_t>(batch * frames * bins);
  const std::int64_t pad = center ? n_fft / 2 : 0;
  const std::int64_t extent = (frames - 1) * hop + n_fft;
  // Padding n_len samples by pad on both sides gives back extent, in which exactly `frames`
  // windows fit. The iterations therefore use n_len, whatever out_len is, so that the new spectrum
  // matches the size of rebuilt.
  const std::int64_t n_len = extent - 2 * pad;
  // NaN compares unequal to 0, so it needs its own test to count as no momentum.
  const bool with_momentum = momentum != 0 && !std::isnan(momentum);
  const auto c = static_cast<Real>(momentum / (momentum + 1));
  const Real guard = static_cast<Real>(1e-16);

  std::vector<Real> wsq(static_cast<std::size_t>(n_fft));
  for (std::int32_t j = 0; j < n_fft; ++j) wsq[j] = window[j] * window[j];
  // The envelope does not depend on the output length, so the same one serves the iterations and
  // the final inverse.
  const WindowEnvelope<Real> env =
      window_square_envelope<Real>(wsq.data(), n_fft, hop, frames, extent);

  AlignedVector<Complex> a(phase, phase + total);
  AlignedVector<Complex> x(total);
  AlignedVector<Complex> rebuilt(total);
  AlignedVector<Complex> previous(with_momentum ? total : 0);
  AlignedVector<Real> y(static_cast<std::size_t>(batch * std::max<std::int64_t>(n_len, 0)));
  // Recomputes x from the fixed magnitudes and the current a on every call. The -1, 1, -1 strides
  // select the frame-major layout.
  auto inverse = [&](Real* dst, std::int64_t len) {
    for (std::size_t i = 0; i < total; ++i) x[i] = magnitude[i] * a[i];
    istft_kernel<Real>(x.data(), batch, frames, window, n_fft, hop, center, dst, len, -1, 1, -1,
                       wsq.data(), &env);
  };
  for (std::int32_t it = 0; it < n_iter; ++it) {
    inverse(y.data(), n_len);
    stft_complex(y.data(), batch, n_len, window, n_fft, hop, center, rebuilt.data());
    for (std::size_t i = 0; i < total; ++i) {
      Complex v = rebuilt[i];
      // The first pass has no earlier spectrum to subtract. Later, with momentum 1 and so c = 0.5,
      // a rebuilt value of 2 after a previous 1 gives 1.5.
      if (it > 0 && with_momentum) {
        v = {std::fma(-c, previous[i].real(), v.real()),
             std::fma(-c, previous[i].imag(), v.imag())};
      }
      // Only the direction of v survives; the next inverse supplies the magnitude again. The guard
      // keeps the reciprocal finite, so a zero bin yields 0 instead of NaN.
      a[i] = v * (Real(1) / (magnitude_of(v) + guard));
    }
    // Keeps the spectrum as the STFT returned it, not the momentum-adjusted v, and only after the
    // loop above has read the old values.
    if (with_momentum) std::copy(rebuilt.begin(), rebuilt.end(), previous.begin());
  }
  inverse(out, out_len);
}

template void griffinlim_kernel<double>(const double*, const std::complex<double>*, const double*,
                                        std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                        bool, std::int32_t, double, std::int64_t, double*);
template void griffinlim_kernel<float>(const float*, const std::complex<float>*, const float*,
                                       std::int64_t, std::int64_t, std::int32_t, std::int32_t, bool,
                                       std::int32_t, double, std::int64_t, float*);

}  // namespace wispen
