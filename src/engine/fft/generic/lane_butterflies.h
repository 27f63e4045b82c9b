#pragma once
// The butterflies of the generic mixed-radix kernels, written once for both precisions on
// lane vectors (lane_vector.h). Each is a small function object built once per stage call from
// the direction (its signed constants and internal roots), then applied to the p staged
// inputs of every position: y_q = Σ_r t_r·exp(σ·2πi·q·r/p), σ = −1 forward, +1 inverse.
// Odd primes use the symmetric sum-and-difference form; 9, 16 and 25 are two layers of
// 3-, 4- or 5-point butterflies with internal twiddles in between.

#include <cmath>

#include "engine/simd/lane_vector.h"

namespace wispen::lane {

// Cosines and sines of the symmetric form of an odd prime p: entry [q − 1][k − 1] is
// cos(2π·q·k/p) or sin(2π·q·k/p), q, k = 1..h, h = (p − 1)/2, in double.
template <int P>
struct SymmetricTable {
  static constexpr int kH = (P - 1) / 2;
  double cos[kH][kH];
  double sin[kH][kH];
};

// The tables of 5, 7, 11 and 13. Those of 5 and 7 are built from the rounded constants
// cos/sin(2π·k/p), k = 1..h, folded by symmetry; 11 and 13 are the shared dft_cos/dft_sin
// matrices.
template <int P>
const SymmetricTable<P>& symmetric_table();

template <class Real>
struct Dft3 {
  using V = Vec<Real>;
  using C = Cplx<V>;
  V half, s;
  explicit Dft3(bool inverse)
      : half(broadcast(Real(-0.5))),
        s(broadcast(Real(inverse ? 0.8660254037844386 : -0.8660254037844386))) {}
  void operator()(const C* t, C* y) const {
    C a = t[1] + t[2], b = t[1] - t[2];
    y[0] = t[0] + a;
    C c{fmadd(a.re, half, t[0].re), fmadd(a.im, half, t[0].im)};
    y[1] = add_rot(c, b, s);
    y[2] = sub_rot(c, b, s);
  }
};

template <class Real>
struct Dft4 {
  using V = Vec<Real>;
  using C = Cplx<V>;
  V sigma;
  explicit Dft4(bool inverse) : sigma(broadcast(Real(inverse ? 1.0 : -1.0))) {}
  void operator()(const C* t, C* y) const {
    C a0 = t[0] + t[2], a1 = t[0] - t[2], b0 = t[1] + t[3], b1 = t[1] - t[3];
    y[0] = a0 + b0;
    y[2] = a0 - b0;
    y[1] = add_rot(a1, b1, sigma);
    y[3] = sub_rot(a1, b1, sigma);
  }
};

// Symmetric form of an odd prime radix P = 5, 7, 11, 13.
template <class Real, int P>
struct DftOdd {
  using V = Vec<Real>;
  using C = Cplx<V>;
  static constexpr int kH = (P - 1) / 2;
  Real cos[kH][kH];
  Real sin[kH][kH];
  V sigma;
  explicit DftOdd(bool inverse) : sigma(broadcast(Real(inverse ? 1.0 : -1.0))) {
    const SymmetricTable<P>& tab = symmetric_table<P>();
    for (int q = 0; q < kH; ++q) {
      for (int k = 0; k < kH; ++k) {
        cos[q][k] = Real(tab.cos[q][k]);
        sin[q][k] = Real(tab.sin[q][k]);
      }
    }
  }
  void operator()(const C* t, C* y) const {
    C a[kH], b[kH];
    C y0 = t[0];
    for (int k = 0; k < kH; ++k) {
      a[k] = t[k + 1] + t[P - 1 - k];
      b[k] = t[k + 1] - t[P - 1 - k];
      y0 = y0 + a[k];
    }
    y[0] = y0;
    for (int q = 0; q < kH; ++q) {
      C A = t[0];
      V bre = zero(A.re), bim = zero(A.re);
      for (int k = 0; k < kH; ++k) {
        const V c = broadcast(cos[q][k]), s = broadcast(sin[q][k]);
        A.re = fmadd(c, a[k].re, A.re);
        A.im = fmadd(c, a[k].im, A.im);
        bre = fmadd(s, b[k].re, bre);
        bim = fmadd(s, b[k].im, bim);
      }
      const C B{bre, bim};
      y[q + 1] = add_rot(A, B, sigma);
      y[P - 1 - q] = sub_rot(A, B, sigma);
    }
  }
};

// K×K-point DFT (K = 3, 4, 5) from two layers of K-point butterflies: the first over the
// inputs c, c + K, …, then the internal twiddles W^(c·d), then the second over Z_0[d] .. Z_K−1[d].
template <class Real, int K, class Small>
struct DftSquare {
  using V = Vec<Real>;
  using C = Cplx<V>;
  static constexpr int kRoots = (K - 1) * (K - 1) + 1;
  Small small;
  Real root_re[kRoots];
  Real root_im[kRoots];
  explicit DftSquare(bool inverse) : small(inverse) {
    const double step = (inverse ? 6.283185307179586 : -6.283185307179586) / (K * K);
    for (int k = 0; k < kRoots; ++k) {
      root_re[k] = Real(std::cos(k * step));
      root_im[k] = Real(std::sin(k * step));
    }
  }
  void operator()(const C* t, C* y) const {
    C z[K][K], in[K], out[K];
    for (int c = 0; c < K; ++c) {
      for (int r = 0; r < K; ++r) in[r] = t[c + K * r];
      small(in, z[c]);
    }
    for (int c = 1; c < K; ++c) {
      for (int d = 1; d < K; ++d) {
        z[c][d] = cmul(z[c][d], broadcast(root_re[c * d]), broadcast(root_im[c * d]));
      }
    }
    for (int d = 0; d < K; ++d) {
      for (int c = 0; c < K; ++c) in[c] = z[c][d];
      small(in, out);
      for (int q = 0; q < K; ++q) y[d + K * q] = out[q];
    }
  }
};

template <class Real>
using Dft9 = DftSquare<Real, 3, Dft3<Real>>;
template <class Real>
using Dft16 = DftSquare<Real, 4, Dft4<Real>>;
template <class Real>
using Dft25 = DftSquare<Real, 5, DftOdd<Real, 5>>;

}  // namespace wispen::lane
