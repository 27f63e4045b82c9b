// The per-row steps that turn a half-length complex transform into a real one. A real row x of
// even length n = 2m is packed as z[j] = x[2j] + i·x[2j+1]; the split step turns Z = DFT_m(z)
// into the m + 1 bins X[0..m] of DFT_n(x), as complex bins, power |X|² or magnitude |X|. The
// merge step runs the other way: it turns m + 1 bins of a Hermitian half spectrum into the m
// values whose inverse m-point transform is the packed row.
//
// Every step has two forms, each instantiated for double and float: the *_small one for m < 512
// streams the duplicated twiddle arrays (both factors of a complex product ready to load), the
// other one streams the single interleaved array (half the twiddle bytes per bin) and duplicates
// lanes in registers. Both compute the same formulas. Preconditions, not tested: m is a fast length
// (so m >= 16), tw is twiddle_table(n) and rtw the RfftTwiddles of n in the step's precision,
// and the input and output never overlap, except that the complex split may run in place
// (z == out->row: each step reads bins k and m − k before it writes them).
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

// The bin pairs (k, m − k), k in [begin, end), that a long-row step computes, with
// 1 <= begin < end <= m/2 + 1; bins 0 and m go with the part that begins at 1. Threads may run
// the parts of one step at once, in place too (no part reads a bin another part writes), and
// get the whole step's bits, as long as every bound inside the step is 1 plus a whole multiple
// of kBinPairsAlign (whole 512-bit vectors). A null range is the whole step.
struct BinPairs {
  int begin = 1, end = 0;
};
inline constexpr int kBinPairsAlign = 16;

// Complex split: out->row[0..m] = X[0..m]; X[0] and X[m] have imaginary parts exactly zero.
template <class Real>
void rfft_post_complex(const std::complex<Real>* z, const SplitOutput<Real>* out, int m,
                       const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                       const BinPairs* pairs = nullptr);
template <class Real>
void rfft_post_complex_small(const std::complex<Real>* z, const SplitOutput<Real>* out, int m,
                             const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                             const BinPairs* pairs = nullptr);

// Power split: (*out_row)[k] = |X[k]|², k = 0..m (bins 0 and m from Re Z[0] ± Im Z[0]).
template <class Real>
void rfft_post_power(const std::complex<Real>* z, Real* const* out_row, int m,
                     const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                     const BinPairs* pairs = nullptr);
template <class Real>
void rfft_post_power_small(const std::complex<Real>* z, Real* const* out_row, int m,
                           const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                           const BinPairs* pairs = nullptr);

// Magnitude split: (*out_row)[k] = |X[k]| as a plain square root of the power.
template <class Real>
void rfft_post_magnitude(const std::complex<Real>* z, Real* const* out_row, int m,
                         const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                         const BinPairs* pairs = nullptr);
template <class Real>
void rfft_post_magnitude_small(const std::complex<Real>* z, Real* const* out_row, int m,
                               const std::complex<double>* tw, const RfftTwiddles<Real>* rtw,
                               const BinPairs* pairs = nullptr);

// Merge: z[0..m-1] from the bins x[0..m], ignoring the imaginary parts of x[0] and x[m]. z is
// the unnormalised m-point DFT of the packed row; an inverse transform with scale 1/m gives
// x[2j] + i·x[2j+1] of the real row whose n-point DFT is the given half spectrum.
template <class Real>
void irfft_pre(const std::complex<Real>* x, std::complex<Real>* z, int m,
               const RfftTwiddles<Real>* rtw, const BinPairs* pairs = nullptr);
template <class Real>
void irfft_pre_small(const std::complex<Real>* x, std::complex<Real>* z, int m,
                     const RfftTwiddles<Real>* rtw, const BinPairs* pairs = nullptr);

// The form of the complex split and of the merge that suits half length m (their results do not
// depend on the form).
template <class Real>
using ComplexSplit = void (*)(const std::complex<Real>*, const SplitOutput<Real>*, int,
                              const std::complex<double>*, const RfftTwiddles<Real>*,
                              const BinPairs*);
template <class Real>
using Merge = void (*)(const std::complex<Real>*, std::complex<Real>*, int,
                       const RfftTwiddles<Real>*, const BinPairs*);
template <class Real>
inline ComplexSplit<Real> complex_split_for(int m) {
  return m < 512 ? rfft_post_complex_small<Real> : rfft_post_complex<Real>;
}
template <class Real>
inline Merge<Real> merge_for(int m) {
  return m < 512 ? irfft_pre_small<Real> : irfft_pre<Real>;
}

// The vector parts of the long-row complex split and of the merge at kBits = 512 (built only
// for processors with AVX-512; the forms above call them when simd::kernel_width() is 512):
// bins from `begin` on in steps of whole 512-bit vectors while a step's bins stay below
// vector_end (at most m/2), written as the forms above write them; w is rtw->w. Return the
// first bin left to the caller.
template <class Real, int kBits>
int rfft_split_vectors(const std::complex<Real>* z, std::complex<Real>* row, bool streaming, int m,
                       const Real* w, int begin, int vector_end);
template <class Real, int kBits>
int irfft_merge_vectors(const std::complex<Real>* x, std::complex<Real>* z, int m, const Real* w,
                        int begin, int vector_end);

// The precision-named instances.
inline void rfft_post_complex_f64(const std::complex<double>* z, const SplitOutput<double>* out,
                                  int m, const std::complex<double>* tw,
                                  const RfftTwiddles<double>* rtw) {
  rfft_post_complex<double>(z, out, m, tw, rtw);
}
inline void rfft_post_complex_f32(const std::complex<float>* z, const SplitOutput<float>* out,
                                  int m, const std::complex<double>* tw,
                                  const RfftTwiddles<float>* rtw) {
  rfft_post_complex<float>(z, out, m, tw, rtw);
}
inline void rfft_post_complex_small_f64(const std::complex<double>* z,
                                        const SplitOutput<double>* out, int m,
                                        const std::complex<double>* tw,
                                        const RfftTwiddles<double>* rtw) {
  rfft_post_complex_small<double>(z, out, m, tw, rtw);
}
inline void rfft_post_complex_small_f32(const std::complex<float>* z, const SplitOutput<float>* out,
                                        int m, const std::complex<double>* tw,
                                        const RfftTwiddles<float>* rtw) {
  rfft_post_complex_small<float>(z, out, m, tw, rtw);
}
inline void rfft_post_power_f64(const std::complex<double>* z, double* const* out_row, int m,
                                const std::complex<double>* tw, const RfftTwiddles<double>* rtw) {
  rfft_post_power<double>(z, out_row, m, tw, rtw);
}
inline void rfft_post_power_f32(const std::complex<float>* z, float* const* out_row, int m,
                                const std::complex<double>* tw, const RfftTwiddles<float>* rtw) {
  rfft_post_power<float>(z, out_row, m, tw, rtw);
}
inline void rfft_post_power_small_f64(const std::complex<double>* z, double* const* out_row, int m,
                                      const std::complex<double>* tw,
                                      const RfftTwiddles<double>* rtw) {
  rfft_post_power_small<double>(z, out_row, m, tw, rtw);
}
inline void rfft_post_power_small_f32(const std::complex<float>* z, float* const* out_row, int m,
                                      const std::complex<double>* tw,
                                      const RfftTwiddles<float>* rtw) {
  rfft_post_power_small<float>(z, out_row, m, tw, rtw);
}
inline void rfft_post_magnitude_f64(const std::complex<double>* z, double* const* out_row, int m,
                                    const std::complex<double>* tw,
                                    const RfftTwiddles<double>* rtw) {
  rfft_post_magnitude<double>(z, out_row, m, tw, rtw);
}
inline void rfft_post_magnitude_f32(const std::complex<float>* z, float* const* out_row, int m,
                                    const std::complex<double>* tw,
                                    const RfftTwiddles<float>* rtw) {
  rfft_post_magnitude<float>(z, out_row, m, tw, rtw);
}
inline void rfft_post_magnitude_small_f64(const std::complex<double>* z, double* const* out_row,
                                          int m, const std::complex<double>* tw,
                                          const RfftTwiddles<double>* rtw) {
  rfft_post_magnitude_small<double>(z, out_row, m, tw, rtw);
}
inline void rfft_post_magnitude_small_f32(const std::complex<float>* z, float* const* out_row,
                                          int m, const std::complex<double>* tw,
                                          const RfftTwiddles<float>* rtw) {
  rfft_post_magnitude_small<float>(z, out_row, m, tw, rtw);
}
inline void irfft_pre_f64(const std::complex<double>* x, std::complex<double>* z, int m,
                          const RfftTwiddles<double>* rtw) {
  irfft_pre<double>(x, z, m, rtw);
}
inline void irfft_pre_f32(const std::complex<float>* x, std::complex<float>* z, int m,
                          const RfftTwiddles<float>* rtw) {
  irfft_pre<float>(x, z, m, rtw);
}
inline void irfft_pre_small_f64(const std::complex<double>* x, std::complex<double>* z, int m,
                                const RfftTwiddles<double>* rtw) {
  irfft_pre_small<double>(x, z, m, rtw);
}
inline void irfft_pre_small_f32(const std::complex<float>* x, std::complex<float>* z, int m,
                                const RfftTwiddles<float>* rtw) {
  irfft_pre_small<float>(x, z, m, rtw);
}

}  // namespace wispen
