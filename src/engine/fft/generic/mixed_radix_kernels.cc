// The fixed-radix stage kernels of the generic mixed-radix transform: one stage frame
// (load and twiddle the p inputs of a position, butterfly, store the p outputs) shared by all
// radices and both precisions, instantiated below with the butterflies of lane_butterflies.h.

#include "engine/fft/generic/mixed_radix_kernels.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "engine/fft/dft_constants.h"
#include "engine/fft/generic/lane_butterflies.h"

namespace wispen {
namespace lane {

namespace {

// cos/sin(2π·r/p) for any residue r from the h rounded constants of r = 1..h.
template <int P>
SymmetricTable<P> fold_table(const double* c, const double* s) {
  // Only h cosines and sines are stored; the other residues come from cos(2π − x) = cos x and
  // sin(2π − x) = −sin x.
  SymmetricTable<P> tab{};
  for (int q = 1; q <= tab.kH; ++q) {
    for (int k = 1; k <= tab.kH; ++k) {
      // r is never 0, since P is prime and q and k are both below it, so base stays within 1..h.
      // For P = 7 and q = k = 2, r is 4, which folds to base 3 with the sine negated.
      int r = (q * k) % P;
      bool upper = r > tab.kH;
      int base = upper ? P - r : r;
      tab.cos[q - 1][k - 1] = c[base - 1];
      tab.sin[q - 1][k - 1] = upper ? -s[base - 1] : s[base - 1];
    }
  }
  return tab;
}

// The tables of the shared constant matrices.
template <int P, int H>
SymmetricTable<P> copy_table(const double (&c)[H][H], const double (&s)[H][H]) {
  // H is deduced from the matrices and must equal (P − 1) / 2, that is 5 for 11 and 6 for 13, for
  // the copy to fill the table exactly.
  SymmetricTable<P> tab{};
  for (int q = 0; q < H; ++q) {
    for (int k = 0; k < H; ++k) tab.cos[q][k] = c[q][k], tab.sin[q][k] = s[q][k];
  }
  return tab;
}

}  // namespace

// The specialisations stand before the first use of DftOdd in this file, as the language requires.
// Each table is a function-local static, built once on the first call even with several threads,
// and DftOdd copies it in its own precision.
template <>
const SymmetricTable<5>& symmetric_table<5>() {
  static const double c[] = {0.30901699437494745, -0.8090169943749475};
  static const double s[] = {0.9510565162951535, 0.5877852522924731};
  static const SymmetricTable<5> tab = fold_table<5>(c, s);
  return tab;
}
template <>
const SymmetricTable<7>& symmetric_table<7>() {
  static const double c[] = {0.6234898018587336, -0.2225209339563144, -0.9009688679024191};
  static const double s[] = {0.7818314824680298, 0.9749279121818236, 0.4338837391175581};
  static const SymmetricTable<7> tab = fold_table<7>(c, s);
  return tab;
}
template <>
const SymmetricTable<11>& symmetric_table<11>() {
  static const SymmetricTable<11> tab = copy_table<11>(dft_cos_11, dft_sin_11);
  return tab;
}
template <>
const SymmetricTable<13>& symmetric_table<13>() {
  static const SymmetricTable<13> tab = copy_table<13>(dft_cos_13, dft_sin_13);
  return tab;
}

namespace {

// Optional extras of the radix-16 kernel; all null elsewhere.
template <class Real>
struct StageExtras {
  // One constant factor per input r, the same at every position, applied before the stage twiddle.
  // pre_re alone is tested, so pre_im must be set along with it.
  const Real* pre_re = nullptr;
  const Real* pre_im = nullptr;
  // Replaces the source index of input r by gather[r], which must lie in 0..P − 1; the factors and
  // the twiddles still go by r.
  const int* gather = nullptr;
};

// The shared stage frame: for each group g and offset j it collects P inputs that lie n / P apart,
// runs the butterfly and stores the outputs span apart. src and dst must not overlap, because a
// position's outputs land where later positions still have to read.
template <class Real, int P, class Butterfly>
void run_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n, int span,
               const std::complex<double>* twiddles, int n_tw, bool inverse,
               const Butterfly& butterfly, StageExtras<Real> extras = {}) {
  using V = Vec<Real>;
  using C = Cplx<V>;
  // For n = n_tw = 720, P = 9 and span = 16, stride is 80, groups is 5 and tw_step is 5. At g = 2,
  // j = 3 the inputs are 35, 115, 195 and so on, the twiddle index is 15r, and the outputs go to
  // 291, 307, 323 and so on.
  const int64_t stride = n / P;
  const int64_t groups = n / (int64_t(P) * span);
  const int64_t tw_step = n_tw / (int64_t(P) * span);
  // The table serves both directions; the inverse takes the conjugate roots.
  const double conj = inverse ? -1.0 : 1.0;
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t j = 0; j < span; ++j) {
      const int64_t u = g * span + j;
      C t[P];
      for (int r = 0; r < P; ++r) {
        const int e = extras.gather ? extras.gather[r] : r;
        C x = load_pos(src_re, src_im, u + e * stride);
        if (extras.pre_re) x = cmul(x, broadcast(extras.pre_re[r]), broadcast(extras.pre_im[r]));
        // The twiddle is 1 when r or j is 0, so the product is skipped. A first stage, with span
        // 1, therefore needs no twiddles at all.
        if (r != 0 && j != 0) {
          const std::complex<double> w = twiddles[r * j * tw_step];
          x = cmul(x, broadcast(Real(w.real())), broadcast(Real(conj * w.imag())));
        }
        t[r] = x;
      }
      // The outputs need their own array, since the butterflies still read t after writing y[0].
      C y[P];
      butterfly(t, y);
      const int64_t out = g * P * span + j;
      for (int q = 0; q < P; ++q) store_pos(dst_re, dst_im, out + q * span, y[q]);
    }
  }
}

// Radix 2 needs no staging: y0 = a + b·w, y1 = a − b·w.
template <class Real>
void run_radix2(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n, int span,
                const std::complex<double>* twiddles, int n_tw, bool inverse) {
  // The inputs are half the length apart and the outputs span apart. The direction enters only
  // through the twiddle, as the 2-point butterfly itself has just the factors 1 and −1.
  const int64_t half = n / 2;
  const int64_t groups = n / (2 * int64_t(span));
  const int64_t tw_step = n_tw / (2 * int64_t(span));
  const double conj = inverse ? -1.0 : 1.0;
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t j = 0; j < span; ++j) {
      const int64_t u = g * span + j;
      auto a = load_pos(src_re, src_im, u);
      auto b = load_pos(src_re, src_im, u + half);
      if (j != 0) {
        const std::complex<double> w = twiddles[j * tw_step];
        b = cmul(b, broadcast(Real(w.real())), broadcast(Real(conj * w.imag())));
      }
      const int64_t out = g * 2 * span + j;
      store_pos(dst_re, dst_im, out, a + b);
      store_pos(dst_re, dst_im, out + span, a - b);
    }
  }
}

// The butterfly functions of 7, 11 and 13 on staged arrays.
template <class Real, int P>
void dft_split(const Real* t_re, const Real* t_im, Real* y_re, Real* y_im, Real sign) {
  using C = Cplx<Vec<Real>>;
  // All inputs are loaded before anything is stored, so the output arrays may be the input arrays.
  C t[P], y[P];
  for (int r = 0; r < P; ++r) t[r] = load_pos(t_re, t_im, r);
  // Only the sign of the argument counts: a negative value builds the inverse butterfly, with
  // exponent +2πi, and any other value the forward one.
  DftOdd<Real, P>(sign < 0)(t, y);
  for (int q = 0; q < P; ++q) store_pos(y_re, y_im, q, y[q]);
}

template <class Real, int P>
void dft_interleaved(const Real* staged, Real* out, Real sign) {
  using C = Cplx<Vec<Real>>;
  constexpr int L = kLanes<Real>;
  C t[P], y[P];
  // Real and imaginary vectors alternate, so with L = 8 input 3 has its real parts at 48 and its
  // imaginary parts at 56.
  for (int r = 0; r < P; ++r) t[r] = {load(staged + 2 * r * L), load(staged + (2 * r + 1) * L)};
  DftOdd<Real, P>(sign < 0)(t, y);
  for (int q = 0; q < P; ++q) {
    store(out + 2 * q * L, y[q].re);
    store(out + (2 * q + 1) * L, y[q].im);
  }
}

}  // namespace
}  // namespace lane

namespace {

// One stage of radix P with its butterfly.
template <class Real, int P>
void lane_radix_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n,
                      int span, const std::complex<double>* twiddles, int n_tw, bool inverse) {
  // The choice is made at compile time, so only the matching butterfly is instantiated for each P.
  if constexpr (P == 2) {
    lane::run_radix2<Real>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse);
  } else if constexpr (P == 3) {
    lane::run_stage<Real, 3>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse,
                             lane::Dft3<Real>(inverse));
  } else if constexpr (P == 4) {
    lane::run_stage<Real, 4>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse,
                             lane::Dft4<Real>(inverse));
  } else if constexpr (P == 9) {
    lane::run_stage<Real, 9>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse,
                             lane::Dft9<Real>(inverse));
  } else if constexpr (P == 25) {
    lane::run_stage<Real, 25>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse,
                              lane::Dft25<Real>(inverse));
  } else {
    // Any radix without a branch above is taken as an odd prime and needs a symmetric_table
    // specialisation. A composite radix must get its own branch.
    lane::run_stage<Real, P>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse,
                             lane::DftOdd<Real, P>(inverse));
  }
}

// Compares p with each entry of kLaneStageRadices through a fold expression, which also
// instantiates one stage function per entry. Without a match the result stays null, and
// run_mixed_radix relies on that to try its other stages.
template <class Real, std::size_t... I>
LaneStage<Real> find_stage(int p, std::index_sequence<I...>) {
  LaneStage<Real> found = nullptr;
  ((found = kLaneStageRadices[I] == p ? &lane_radix_stage<Real, kLaneStageRadices[I]> : found),
   ...);
  return found;
}

}  // namespace

// The index sequence takes its length from the array, so a radix added to the list is picked up
// here without a change.
template <class Real>
LaneStage<Real> lane_stage_kernel(int p) {
  return find_stage<Real>(p, std::make_index_sequence<std::size(kLaneStageRadices)>());
}
template LaneStage<double> lane_stage_kernel<double>(int);
template LaneStage<float> lane_stage_kernel<float>(int);

// Radix 16 has its own entry because the LaneStage signature has no room for the factors and the
// gather list. With all three pointers null it is an ordinary stage.
template <class Real>
void lane_radix16_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n,
                        int span, const std::complex<double>* twiddles, int n_tw, bool inverse,
                        const Real* pre_re, const Real* pre_im, const int* gather) {
  lane::run_stage<Real, 16>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse,
                            lane::Dft16<Real>(inverse), {pre_re, pre_im, gather});
}
template void lane_radix16_stage<double>(const double*, const double*, double*, double*, int, int,
                                         const std::complex<double>*, int, bool, const double*,
                                         const double*, const int*);
template void lane_radix16_stage<float>(const float*, const float*, float*, float*, int, int,
                                        const std::complex<double>*, int, bool, const float*,
                                        const float*, const int*);

// The 7-point functions take separate real and imaginary arrays, one vector per point, and apply
// no twiddles.
void lane_dft7_f64(const double* t_re, const double* t_im, double* y_re, double* y_im,
                   double sign) {
  lane::dft_split<double, 7>(t_re, t_im, y_re, y_im, sign);
}
void lane_dft7_f32(const float* t_re, const float* t_im, float* y_re, float* y_im, float sign) {
  lane::dft_split<float, 7>(t_re, t_im, y_re, y_im, sign);
}
// The 11- and 13-point functions use the alternating layout instead: 2P vectors in and 2P out,
// real before imaginary for each point.
void lane_dft11_f64(const double* staged, double* out, double sign) {
  lane::dft_interleaved<double, 11>(staged, out, sign);
}
void lane_dft11_f32(const float* staged, float* out, float sign) {
  lane::dft_interleaved<float, 11>(staged, out, sign);
}
void lane_dft13_f64(const double* staged, double* out, double sign) {
  lane::dft_interleaved<double, 13>(staged, out, sign);
}
void lane_dft13_f32(const float* staged, float* out, float sign) {
  lane::dft_interleaved<float, 13>(staged, out, sign);
}

}  // namespace wispen
