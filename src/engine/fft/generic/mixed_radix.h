#pragma once
// The generic mixed-radix transform: a decimation-in-time Stockham FFT of any length over a
// lane block (8 rows side by side in double, 16 in float), one stage per radix of
// mixed_radix_factors(n), alternating between two lane blocks, unnormalised in both
// directions. Fixed radices run the kernels of mixed_radix_kernels.h, Rader primes the stage of
// rader.h, and any other prime of 17 or more a direct O(p²) stage.

#include <complex>
#include <vector>

#include "engine/base/aligned_vector.h"

namespace wispen {

// Radix list of n ≥ 1: 16s, at most one 4 and one 2, 9s, 25s, then the remaining odd factors
// ascending (so at most one 3 and one 5). Empty for n = 1.
std::vector<int> mixed_radix_factors(int n);

// Transforms all lanes of block A (a_re, a_im; n positions) using B as the other buffer, with
// radices = mixed_radix_factors(n) and twiddles = twiddle_table(n). Returns true when the
// result is in B, false when it is in A. aux is the caller's per-thread scratch.
template <class Real>
bool mixed_radix_fft(Real* a_re, Real* a_im, Real* b_re, Real* b_im, int n,
                     const std::vector<int>& radices, const std::complex<double>* twiddles,
                     bool inverse, AlignedVector<Real>* aux);
inline bool mixed_radix_fft_f64(double* a_re, double* a_im, double* b_re, double* b_im, int n,
                                const std::vector<int>& radices,
                                const std::complex<double>* twiddles, bool inverse,
                                AlignedVector<double>* aux) {
  return mixed_radix_fft<double>(a_re, a_im, b_re, b_im, n, radices, twiddles, inverse, aux);
}
inline bool mixed_radix_fft_f32(float* a_re, float* a_im, float* b_re, float* b_im, int n,
                                const std::vector<int>& radices,
                                const std::complex<double>* twiddles, bool inverse,
                                AlignedVector<float>* aux) {
  return mixed_radix_fft<float>(a_re, a_im, b_re, b_im, n, radices, twiddles, inverse, aux);
}

// One stage of a prime radix p ≥ 17 as a plain DFT per position, on top of the stage
// twiddles; aux holds the staged inputs and the roots.
template <class Real>
void lane_generic_radix_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im,
                              int n, int p, int span, const std::complex<double>* twiddles,
                              int n_tw, bool inverse, AlignedVector<Real>* aux);
inline void lane_generic_radix_stage_f64(const double* src_re, const double* src_im, double* dst_re,
                                         double* dst_im, int n, int p, int span,
                                         const std::complex<double>* twiddles, int n_tw,
                                         bool inverse, AlignedVector<double>* aux) {
  lane_generic_radix_stage<double>(src_re, src_im, dst_re, dst_im, n, p, span, twiddles, n_tw,
                                   inverse, aux);
}
inline void lane_generic_radix_stage_f32(const float* src_re, const float* src_im, float* dst_re,
                                         float* dst_im, int n, int p, int span,
                                         const std::complex<double>* twiddles, int n_tw,
                                         bool inverse, AlignedVector<float>* aux) {
  lane_generic_radix_stage<float>(src_re, src_im, dst_re, dst_im, n, p, span, twiddles, n_tw,
                                  inverse, aux);
}

}  // namespace wispen
