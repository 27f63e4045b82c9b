// Cached tables of roots of unity that depend only on a length: the plain table of n-th roots
// read by the generic mixed-radix transform (double, forward, for both precisions) and the
// twiddles of the real-FFT split and merge steps. Built once per length and kept in the byte-
// bounded table caches; a returned table stays valid while it is held as table_cache.h
// describes (the calling thread's last few lookups of its cache, or a TablePins list).
#pragma once

#include <complex>
#include <vector>

#include "engine/base/aligned_vector.h"

namespace wispen {

// Entry k is exp(-2πi·k/n), the angle (k·(-2π))/n formed in double. n = 0 gives an empty table.
const std::vector<std::complex<double>>& twiddle_table(int n);

// Twiddles of the real-FFT split and merge steps of an even length n: n/2 + 1 entries of two
// reals each, entry k from θ_k = (k·(-2π))·(1/n). The *_dup arrays hold a value twice so one
// 256-bit load lines it up with interleaved complex data.
template <class Real>
struct RfftTwiddles {
  AlignedVector<Real> w_re_dup;      // (cos θ_k, cos θ_k)
  AlignedVector<Real> w_im_dup;      // (sin θ_k, sin θ_k)
  AlignedVector<Real> w_neg_im_dup;  // (-sin θ_k, -sin θ_k)
  AlignedVector<Real> w;             // (cos θ_k, sin θ_k) = exp(-2πik/n)
  AlignedVector<Real> w_conj;        // (cos θ_k, -sin θ_k) = exp(+2πik/n)
};

// The cached real-FFT twiddles of an even n >= 2.
// Instantiated for double and float.
template <class Real>
const RfftTwiddles<Real>* rfft_twiddles(int n);
inline const RfftTwiddles<double>* rfft_twiddles_f64(int n) {
  return rfft_twiddles<double>(n);
}
inline const RfftTwiddles<float>* rfft_twiddles_f32(int n) {
  return rfft_twiddles<float>(n);
}

}  // namespace wispen
