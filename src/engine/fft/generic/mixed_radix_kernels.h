#pragma once
// Stage kernels of the generic mixed-radix transform for the radices 2, 3, 4, 5, 7, 9, 11, 13,
// 16 and 25. Each performs one Stockham stage on lane blocks (8 lanes in double, 16 in float):
// for position u = g·span + j < n/p it reads x_r = src[u + r·n/p], multiplies x_r by
// w(r·j·n_tw/(p·span)) from the double twiddle table (conjugated for the inverse), applies the
// p-point DFT and writes y_q to dst[g·p·span + q·span + j]. No kernel scales.

#include <complex>

namespace wispen {

// A fixed-radix stage kernel of one precision.
template <class Real>
using LaneStage = void (*)(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im,
                           int n, int span, const std::complex<double>* twiddles, int n_tw,
                           bool inverse);

// The radices with a fixed stage kernel (radix 16, with its extras, has its own entry below).
inline constexpr int kLaneStageRadices[] = {2, 3, 4, 5, 7, 9, 11, 13, 25};

// The stage kernel of radix p, one of kLaneStageRadices; null for any other p. Instantiated
// for double and float.
template <class Real>
LaneStage<Real> lane_stage_kernel(int p);

// Radix 16 with three optional extras (null in the driver's calls): input r of a position is
// read from index gather[r] instead of r, and multiplied by pre_re[r] + i·pre_im[r] before
// the stage twiddle (whose index still uses r). Rader's algorithm for p = 17 uses them.
// Instantiated for double and float.
template <class Real>
void lane_radix16_stage(const Real* src_re, const Real* src_im, Real* dst_re, Real* dst_im, int n,
                        int span, const std::complex<double>* twiddles, int n_tw, bool inverse,
                        const Real* pre_re, const Real* pre_im, const int* gather);
inline void lane_radix16_stage_f64(const double* src_re, const double* src_im, double* dst_re,
                                   double* dst_im, int n, int span,
                                   const std::complex<double>* twiddles, int n_tw, bool inverse,
                                   const double* pre_re, const double* pre_im, const int* gather) {
  lane_radix16_stage<double>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse,
                             pre_re, pre_im, gather);
}
inline void lane_radix16_stage_f32(const float* src_re, const float* src_im, float* dst_re,
                                   float* dst_im, int n, int span,
                                   const std::complex<double>* twiddles, int n_tw, bool inverse,
                                   const float* pre_re, const float* pre_im, const int* gather) {
  lane_radix16_stage<float>(src_re, src_im, dst_re, dst_im, n, span, twiddles, n_tw, inverse,
                            pre_re, pre_im, gather);
}

// The 7-point butterfly of one position: staged real parts and imaginary parts (7 positions
// each), outputs likewise; sign is +1 forward, −1 inverse.
void lane_dft7_f64(const double* t_re, const double* t_im, double* y_re, double* y_im, double sign);
void lane_dft7_f32(const float* t_re, const float* t_im, float* y_re, float* y_im, float sign);
// The 11- and 13-point butterflies: staged positions, each its real parts then its imaginary
// parts; output in the same layout; sign as above.
void lane_dft11_f64(const double* staged, double* out, double sign);
void lane_dft11_f32(const float* staged, float* out, float sign);
void lane_dft13_f64(const double* staged, double* out, double sign);
void lane_dft13_f32(const float* staged, float* out, float sign);

}  // namespace wispen
