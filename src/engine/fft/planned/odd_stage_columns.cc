// The direct-sum kernel that finishes the columns j_start..m-1 of an odd-radix stage which the
// vector loop of radix 3, 5 and 7 leaves over, in scalar arithmetic.
#include <cmath>
#include <cstdint>

#include "engine/fft/planned/kernels.h"

namespace wispen {
namespace {

// Evaluates a twiddled radix-p stage straight from the definition for columns j_start..m-1 of
// every group: the p inputs of a column are twiddled into locals, then summed against the p-th
// roots once per output. The direction lies wholly in the values of tw and sin_table, so there is
// no inverse flag. p·m must divide n, p must not exceed 16 (the size of the locals), and in and
// out must be separate rows once there are two groups, since group 0 writes places that group 1
// still reads.
template <class Real>
void dft_columns(const Real* in, Real* out, int n, int p, int m, const Real* tw,
                 const Real* cos_table, const Real* sin_table, Real scale, int j_start) {
  const std::int64_t stride = n / p;
  const int groups = n / (p * m);
  const bool apply_scale = scale != Real(1);
  for (int g = 0; g < groups; ++g) {
    const Real* src = in + 2 * static_cast<std::int64_t>(g) * m;
    Real* dst = out + 2 * static_cast<std::int64_t>(g) * p * m;
    for (int j = j_start; j < m; ++j) {
      Real t_re[16], t_im[16];
      t_re[0] = src[2 * j];
      t_im[0] = src[2 * j + 1];
      for (int r = 1; r < p; ++r) {
        const Real* x = src + 2 * (r * stride + j);
        // Each r owns 4·m reals, m doubled cosines and then m doubled sines: with m = 5, r = 2, j
        // = 3 the cosine is at 26 and the sine at 36.
        const Real* w = tw + 2 * (2 * static_cast<std::int64_t>(r - 1) * m + j);
        const Real wr = w[0], wi = w[2 * m];
        t_re[r] = std::fma(x[0], wr, -x[1] * wi);
        t_im[r] = std::fma(x[1], wr, x[0] * wi);
      }
      for (int q = 0; q < p; ++q) {
        Real re = t_re[0], im = t_im[0];
        for (int r = 1; r < p; ++r) {
          // The roots repeat with period p, so p entries suffice: p = 5, q = 3, r = 4 reads entry
          // 12 % 5 = 2.
          const int k = (q * r) % p;
          const Real c = cos_table[k], s = sin_table[k];
          re += std::fma(t_re[r], c, -t_im[r] * s);
          im += std::fma(t_im[r], c, t_re[r] * s);
        }
        if (apply_scale) {
          re *= scale;
          im *= scale;
        }
        dst[2 * (static_cast<std::int64_t>(q) * m + j)] = re;
        dst[2 * (static_cast<std::int64_t>(q) * m + j) + 1] = im;
      }
    }
  }
}

}  // namespace

template <class Real>
void dft_stage_columns(const std::complex<Real>* in, std::complex<Real>* out, int n, int p, int m,
                       const Real* tw, const Real* cos_table, const Real* sin_table, Real scale,
                       int j_start) {
  dft_columns(reinterpret_cast<const Real*>(in), reinterpret_cast<Real*>(out), n, p, m, tw,
              cos_table, sin_table, scale, j_start);
}

template void dft_stage_columns<double>(const c128* in, c128* out, int n, int p, int m,
                                        const double* tw, const double* cos_table,
                                        const double* sin_table, double scale, int j_start);
template void dft_stage_columns<float>(const c64* in, c64* out, int n, int p, int m,
                                       const float* tw, const float* cos_table,
                                       const float* sin_table, float scale, int j_start);

}  // namespace wispen
