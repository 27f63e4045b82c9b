// The per-row steps that turn a half-length complex transform into a real one. A real row x of
// even length n = 2m is packed as z[j] = x[2j] + i·x[2j+1]; the split step turns Z = DFT_m(z)
// into the m + 1 bins X[0..m] of DFT_n(x), as complex bins, power |X|² or magnitude |X|. The
// merge step runs the other way: it turns m + 1 bins of a Hermitian half spectrum into the m
// values whose inverse m-point transform is the packed row.
//
// Every step has two instances per precision: the *_small one for m < 512 streams the
// duplicated twiddle arrays (both factors of a complex product ready to load), the other one
// streams the single interleaved array (half the twiddle bytes per bin) and duplicates lanes
// in registers. Both compute the same formulas. Preconditions, not tested: m is a fast length
// (so m >= 16), tw is twiddle_table(n) and rtw the RfftTwiddles of n in the step's precision,
// and the input and output never overlap.
#pragma once

#include <complex>

#include "engine/fft/twiddles.h"

namespace wispen {

// Output of the complex split: the row of m + 1 bins and whether the vector part writes it
// with non-temporal stores (8 bytes each, then a store fence). The values are the same either
// way.
template <class Real>
struct SplitOutput {
  std::complex<Real>* row = nullptr;
  bool streaming = false;
};

// Complex split: out->row[0..m] = X[0..m]; X[0] and X[m] have imaginary parts exactly zero.
void rfft_post_complex_f64(const std::complex<double>* z, const SplitOutput<double>* out, int m,
                           const std::complex<double>* tw, const RfftTwiddles<double>* rtw);
void rfft_post_complex_small_f64(const std::complex<double>* z, const SplitOutput<double>* out,
                                 int m, const std::complex<double>* tw,
                                 const RfftTwiddles<double>* rtw);
void rfft_post_complex_f32(const std::complex<float>* z, const SplitOutput<float>* out, int m,
                           const std::complex<double>* tw, const RfftTwiddles<float>* rtw);
void rfft_post_complex_small_f32(const std::complex<float>* z, const SplitOutput<float>* out, int m,
                                 const std::complex<double>* tw, const RfftTwiddles<float>* rtw);

// Power split: (*out_row)[k] = |X[k]|², k = 0..m (bins 0 and m from Re Z[0] ± Im Z[0]).
void rfft_post_power_f64(const std::complex<double>* z, double* const* out_row, int m,
                         const std::complex<double>* tw, const RfftTwiddles<double>* rtw);
void rfft_post_power_small_f64(const std::complex<double>* z, double* const* out_row, int m,
                               const std::complex<double>* tw, const RfftTwiddles<double>* rtw);
void rfft_post_power_f32(const std::complex<float>* z, float* const* out_row, int m,
                         const std::complex<double>* tw, const RfftTwiddles<float>* rtw);
void rfft_post_power_small_f32(const std::complex<float>* z, float* const* out_row, int m,
                               const std::complex<double>* tw, const RfftTwiddles<float>* rtw);

// Magnitude split: (*out_row)[k] = |X[k]| as a plain square root of the power.
void rfft_post_magnitude_f64(const std::complex<double>* z, double* const* out_row, int m,
                             const std::complex<double>* tw, const RfftTwiddles<double>* rtw);
void rfft_post_magnitude_small_f64(const std::complex<double>* z, double* const* out_row, int m,
                                   const std::complex<double>* tw, const RfftTwiddles<double>* rtw);
void rfft_post_magnitude_f32(const std::complex<float>* z, float* const* out_row, int m,
                             const std::complex<double>* tw, const RfftTwiddles<float>* rtw);
void rfft_post_magnitude_small_f32(const std::complex<float>* z, float* const* out_row, int m,
                                   const std::complex<double>* tw, const RfftTwiddles<float>* rtw);

// Merge: z[0..m-1] from the bins x[0..m], ignoring the imaginary parts of x[0] and x[m]. z is
// the unnormalised m-point DFT of the packed row; an inverse transform with scale 1/m gives
// x[2j] + i·x[2j+1] of the real row whose n-point DFT is the given half spectrum.
void irfft_pre_f64(const std::complex<double>* x, std::complex<double>* z, int m,
                   const RfftTwiddles<double>* rtw);
void irfft_pre_small_f64(const std::complex<double>* x, std::complex<double>* z, int m,
                         const RfftTwiddles<double>* rtw);
void irfft_pre_f32(const std::complex<float>* x, std::complex<float>* z, int m,
                   const RfftTwiddles<float>* rtw);
void irfft_pre_small_f32(const std::complex<float>* x, std::complex<float>* z, int m,
                         const RfftTwiddles<float>* rtw);

}  // namespace wispen
