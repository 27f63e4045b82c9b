// The fixed-radix stage kernels of the generic mixed-radix transform: one stage frame
// (load and twiddle the p inputs of a position, butterfly, store the p outputs) shared by all
// radices and both precisions, instantiated below with the butterflies of lane_butterflies.h.

#include "engine/fft/generic/mixed_radix_kernels.h"

#include <cstdint>

#include "engine/fft/dft_constants.h"
#include "engine/fft/generic/lane_butterflies.h"

namespace wispen {
namespace lane {

namespace {

// cos/sin(2π·r/p) for any residue r from the h rounded constants of r = 1..h.
template <int P>
SymmetricTable<P> fold_table(const double* c, const double* s) {
  SymmetricTable<P> tab{};
  for (int q = 1; q <= tab.kH; ++q) {
    for (int k = 1; k <= tab.kH; ++k) {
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
  SymmetricTable<P> tab{};
  for (int q = 0; q < H; ++q) {
    for (int k = 0; k < H; ++k) tab.cos[q][k] = c[q][k], tab.sin[q][k] = s[q][k];
  }
  return tab;
}

}  // namespace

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
  const Real* pre_re = nullptr;
  const Real* pre_im = nullptr;
  const int* gather = nullptr;
};

template <class Real, int P, class Butterfly>
void run_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n, int span,
               const std::complex<double>* twiddles, int n_tw, bool inverse,
               const Butterfly& butterfly, StageExtras<Real> extras = {}) {
  using V = Vec<Real>;
  using C = Cplx<V>;
  const int64_t stride = n / P;
  const int64_t groups = n / (int64_t(P) * span);
  const int64_t tw_step = n_tw / (int64_t(P) * span);
  const double conj = inverse ? -1.0 : 1.0;
  for (int64_t g = 0; g < groups; ++g) {
    for (int64_t j = 0; j < span; ++j) {
      const int64_t u = g * span + j;
      C t[P];
      for (int r = 0; r < P; ++r) {
        const int e = extras.gather ? extras.gather[r] : r;
        C x = load_pos(src_re, src_im, u + e * stride);
        if (extras.pre_re) x = cmul(x, broadcast(extras.pre_re[r]), broadcast(extras.pre_im[r]));
        if (r != 0 && j != 0) {
          const std::complex<double> w = twiddles[r * j * tw_step];
          x = cmul(x, broadcast(Real(w.real())), broadcast(Real(conj * w.imag())));
        }
        t[r] = x;
      }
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
  C t[P], y[P];
  for (int r = 0; r < P; ++r) t[r] = load_pos(t_re, t_im, r);
  DftOdd<Real, P>(sign < 0)(t, y);
  for (int q = 0; q < P; ++q) store_pos(y_re, y_im, q, y[q]);
}

template <class Real, int P>
void dft_interleaved(const Real* staged, Real* out, Real sign) {
  using C = Cplx<Vec<Real>>;
  constexpr int L = kLanes<Real>;
  C t[P], y[P];
  for (int r = 0; r < P; ++r) t[r] = {load(staged + 2 * r * L), load(staged + (2 * r + 1) * L)};
  DftOdd<Real, P>(sign < 0)(t, y);
  for (int q = 0; q < P; ++q) {
    store(out + 2 * q * L, y[q].re);
    store(out + (2 * q + 1) * L, y[q].im);
  }
}

}  // namespace
}  // namespace lane

#define WISPEN_STAGE_ARGS(real)                                                        \
  const real *src_re, const real *src_im, real *dst_re, real *dst_im, int n, int span, \
      const std::complex<double>*twiddles, int n_tw, bool inverse
#define WISPEN_STAGE_PASS src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse

#define WISPEN_DEFINE_STAGE(p, real, suffix, butterfly)                          \
  void lane_radix##p##_stage_##suffix(WISPEN_STAGE_ARGS(real)) {                 \
    lane::run_stage<real, p>(WISPEN_STAGE_PASS, lane::butterfly<real>(inverse)); \
  }
#define WISPEN_DEFINE_ODD_STAGE(p, real, suffix)                                 \
  void lane_radix##p##_stage_##suffix(WISPEN_STAGE_ARGS(real)) {                 \
    lane::run_stage<real, p>(WISPEN_STAGE_PASS, lane::DftOdd<real, p>(inverse)); \
  }

void lane_radix2_stage_f64(WISPEN_STAGE_ARGS(double)) {
  lane::run_radix2<double>(WISPEN_STAGE_PASS);
}
void lane_radix2_stage_f32(WISPEN_STAGE_ARGS(float)) {
  lane::run_radix2<float>(WISPEN_STAGE_PASS);
}
WISPEN_DEFINE_STAGE(3, double, f64, Dft3)
WISPEN_DEFINE_STAGE(3, float, f32, Dft3)
WISPEN_DEFINE_STAGE(4, double, f64, Dft4)
WISPEN_DEFINE_STAGE(4, float, f32, Dft4)
WISPEN_DEFINE_STAGE(9, double, f64, Dft9)
WISPEN_DEFINE_STAGE(9, float, f32, Dft9)
WISPEN_DEFINE_STAGE(25, double, f64, Dft25)
WISPEN_DEFINE_STAGE(25, float, f32, Dft25)
WISPEN_DEFINE_ODD_STAGE(5, double, f64)
WISPEN_DEFINE_ODD_STAGE(5, float, f32)
WISPEN_DEFINE_ODD_STAGE(7, double, f64)
WISPEN_DEFINE_ODD_STAGE(7, float, f32)
WISPEN_DEFINE_ODD_STAGE(11, double, f64)
WISPEN_DEFINE_ODD_STAGE(11, float, f32)
WISPEN_DEFINE_ODD_STAGE(13, double, f64)
WISPEN_DEFINE_ODD_STAGE(13, float, f32)

void lane_radix16_stage_f64(WISPEN_STAGE_ARGS(double), const double* pre_re, const double* pre_im,
                            const int* gather) {
  lane::run_stage<double, 16>(WISPEN_STAGE_PASS, lane::Dft16<double>(inverse),
                              {pre_re, pre_im, gather});
}
void lane_radix16_stage_f32(WISPEN_STAGE_ARGS(float), const float* pre_re, const float* pre_im,
                            const int* gather) {
  lane::run_stage<float, 16>(WISPEN_STAGE_PASS, lane::Dft16<float>(inverse),
                             {pre_re, pre_im, gather});
}

#undef WISPEN_DEFINE_ODD_STAGE
#undef WISPEN_DEFINE_STAGE
#undef WISPEN_STAGE_PASS
#undef WISPEN_STAGE_ARGS

void lane_dft7_f64(const double* t_re, const double* t_im, double* y_re, double* y_im,
                   double sign) {
  lane::dft_split<double, 7>(t_re, t_im, y_re, y_im, sign);
}
void lane_dft7_f32(const float* t_re, const float* t_im, float* y_re, float* y_im, float sign) {
  lane::dft_split<float, 7>(t_re, t_im, y_re, y_im, sign);
}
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
