// The generic mixed-radix driver, its radix list and the direct-DFT stage for the primes that
// neither a fixed kernel nor Rader's algorithm serves. The driver is written once for both
// precisions; a small table of stage functions per precision does the dispatch.

#include "engine/fft/generic/mixed_radix.h"

#include <cmath>
#include <cstdint>

#include "engine/fft/generic/mixed_radix_kernels.h"
#include "engine/fft/generic/rader.h"
#include "engine/fft/length_predicates.h"
#include "engine/simd/lane_vector.h"

namespace wispen {

// Divides radices off n in a fixed order, so the list multiplies back to n and run_mixed_radix can
// grow its span by one entry per stage. n must be at least 1: zero is divisible by 16 and would
// never leave the first loop. For n = 720 the list is 16, 9, 5; for n = 2200 it is 4, 2, 25, 11.
std::vector<int> mixed_radix_factors(int n) {
  std::vector<int> radices;
  int rest = n;
  while (rest % 16 == 0) radices.push_back(16), rest /= 16;
  // At most three factors of 2 are left here, so a remaining 8 becomes 4 then 2, and rest is odd
  // from here on.
  if (rest % 4 == 0) radices.push_back(4), rest /= 4;
  if (rest % 2 == 0) radices.push_back(2), rest /= 2;
  while (rest % 9 == 0) radices.push_back(9), rest /= 9;
  while (rest % 25 == 0) radices.push_back(25), rest /= 25;
  // An odd rest below 9 is 1, 3, 5 or 7: one more radix or none, with no trial division.
  if (rest < 9) {
    if (rest >= 2) radices.push_back(rest);
    return radices;
  }
  // d is 64-bit so that (d + 2) * (d + 2) cannot overflow for a rest near the int limit. Composite
  // d never divide, because their prime factors are already gone.
  for (int64_t d = 3;; d += 2) {
    while (rest % d == 0) radices.push_back(static_cast<int>(d)), rest /= static_cast<int>(d);
    if ((d + 2) * (d + 2) > rest) break;
  }
  // No factor below d + 2 is left and rest is less than its square, so rest is 1 or a prime.
  if (rest >= 2) radices.push_back(rest);
  return radices;
}

namespace {

template <class Real>
void generic_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n, int p,
                   int span, const std::complex<double>* twiddles, int n_tw, bool inverse,
                   AlignedVector<Real>* aux) {
  using namespace lane;
  using C = Cplx<Vec<Real>>;
  constexpr int L = kLanes<Real>;
  // One buffer holds p staged vectors of real parts, p of imaginary parts, then p cosines and p
  // sines. The pointers are taken after the resize because it may move the storage.
  aux->resize(static_cast<size_t>(2 * L + 2) * p);
  Real* staged_re = aux->data();
  Real* staged_im = staged_re + static_cast<size_t>(p) * L;
  Real* cos_k = staged_im + static_cast<size_t>(p) * L;
  Real* sin_k = cos_k + p;
  const double s = inverse ? 6.283185307179586 : -6.283185307179586;
  const double recip = 1.0 / p;
  // The direction is built into these roots, so the summation below is the same for forward and
  // inverse.
  for (int k = 0; k < p; ++k) {
    const double theta = (k * s) * recip;
    cos_k[k] = Real(std::cos(theta));
    sin_k[k] = Real(std::sin(theta));
  }
  const int64_t stride = n / p;
  const int64_t groups = n / (int64_t(p) * span);
  // p * span must divide n_tw. The largest index used, (p − 1)(span − 1) * tw_step, then stays
  // below n_tw, so no reduction is needed.
  const int64_t tw_step = n_tw / (int64_t(p) * span);
  const double conj = inverse ? -1.0 : 1.0;
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t j = 0; j < span; ++j) {
      const int64_t u = g * span + j;
      // Each input is read again for each of the p outputs, so it is twiddled once here and kept
      // in aux.
      for (int r = 0; r < p; ++r) {
        const std::complex<double> w = twiddles[r * j * tw_step];
        C x = load_pos(src_re, src_im, u + r * stride);
        store_pos(staged_re, staged_im, r,
                  cmul(x, broadcast(Real(w.real())), broadcast(Real(conj * w.imag()))));
      }
      const int64_t out = g * p * span + j;
      for (int q = 0; q < p; ++q) {
        C acc{zero(Vec<Real>{}), zero(Vec<Real>{})};
        int k = 0;
        for (int r = 0; r < p; ++r) {
          const C t = load_pos(staged_re, staged_im, r);
          const auto c = broadcast(cos_k[k]), sn = broadcast(sin_k[k]);
          acc.re = fnmadd(t.im, sn, fmadd(t.re, c, acc.re));
          acc.im = fmadd(t.im, c, fmadd(t.re, sn, acc.im));
          // k is q * r mod p. Both terms are below p, so one subtraction is enough: for p = 17 and
          // q = 5 it runs 0, 5, 10, 15, 3.
          k += q;
          if (k >= p) k -= p;
        }
        store_pos(dst_re, dst_im, out + q * span, acc);
      }
    }
  }
}

template <class Real>
bool run_mixed_radix(Real* a_re, Real* a_im, Real* b_re, Real* b_im, int n,
                     const std::vector<int>& radices, const std::complex<double>* twiddles,
                     bool inverse, AlignedVector<Real>* aux) {
  // span is the product of the radices already applied, and flip tells which block holds the
  // current data. The stages read and write at different positions, so they need two separate
  // blocks.
  int span = 1;
  bool flip = false;
  for (int p : radices) {
    const Real* src_re = flip ? b_re : a_re;
    const Real* src_im = flip ? b_im : a_im;
    Real* dst_re = flip ? a_re : b_re;
    Real* dst_im = flip ? a_im : b_im;
    // A null kernel means that p has no entry in the fixed table; 16 is called apart because its
    // function takes three more arguments, all null for a plain stage.
    if (LaneStage<Real> fixed = lane_stage_kernel<Real>(p)) {
      fixed(src_re, src_im, dst_re, dst_im, n, span, twiddles, n, inverse);
    } else if (p == 16) {
      lane_radix16_stage<Real>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n, inverse,
                               nullptr, nullptr, nullptr);
    } else if (use_rader(p)) {
      rader_stage<Real>(src_re, src_im, dst_re, dst_im, n, p, span, twiddles, n, inverse,
                        rader_plan<Real>(p, inverse), aux);
    } else {
      generic_stage(src_re, src_im, dst_re, dst_im, n, p, span, twiddles, n, inverse, aux);
    }
    span *= p;
    flip = !flip;
  }
  // True after an odd number of stages: 16, 9, 5 goes A to B to A to B. An empty list (n = 1)
  // leaves the data in A.
  return flip;
}

}  // namespace

// From the second stage on, A is written as well, so the caller must not count on its input
// surviving.
template <class Real>
bool mixed_radix_fft(Real* a_re, Real* a_im, Real* b_re, Real* b_im, int n,
                     const std::vector<int>& radices, const std::complex<double>* twiddles,
                     bool inverse, AlignedVector<Real>* aux) {
  return run_mixed_radix(a_re, a_im, b_re, b_im, n, radices, twiddles, inverse, aux);
}

// Unlike the driver, which passes n for both, this entry takes the table length n_tw separately
// from n.
template <class Real>
void lane_generic_radix_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im,
                              int n, int p, int span, const std::complex<double>* twiddles,
                              int n_tw, bool inverse, AlignedVector<Real>* aux) {
  generic_stage(src_re, src_im, dst_re, dst_im, n, p, span, twiddles, n_tw, inverse, aux);
}

// The template bodies live in this source file, so the inline wrappers of the header link only
// against these two instantiations.
template void lane_generic_radix_stage<double>(const double* src_re, const double* src_im,
                                               double* dst_re, double* dst_im, int n, int p,
                                               int span, const std::complex<double>* twiddles,
                                               int n_tw, bool inverse, AlignedVector<double>* aux);
template void lane_generic_radix_stage<float>(const float* src_re, const float* src_im,
                                              float* dst_re, float* dst_im, int n, int p, int span,
                                              const std::complex<double>* twiddles, int n_tw,
                                              bool inverse, AlignedVector<float>* aux);
template bool mixed_radix_fft<double>(double* a_re, double* a_im, double* b_re, double* b_im, int n,
                                      const std::vector<int>& radices,
                                      const std::complex<double>* twiddles, bool inverse,
                                      AlignedVector<double>* aux);
template bool mixed_radix_fft<float>(float* a_re, float* a_im, float* b_re, float* b_im, int n,
                                     const std::vector<int>& radices,
                                     const std::complex<double>* twiddles, bool inverse,
                                     AlignedVector<float>* aux);

}  // namespace wispen
