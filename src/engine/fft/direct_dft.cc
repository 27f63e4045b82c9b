// Direct DFT kernels of tiny lengths. Each output row is a set of dot products of the input
// row with a table whose rows are laid out like the output, so one broadcast input value and one
// fused multiply-add per output vector add a term: a complex row adds Re x_j·(w_re, w_im, ...)
// and Im x_j·(−w_im, w_re, ...) to the interleaved output. A real row of 10 or more samples adds
// its even parts x_j + x_{n−j} times cos to the real parts of the bins and its odd parts
// x_j − x_{n−j} times −sin to their imaginary parts (shorter rows: x_j·(cos, −sin, ...) to the
// interleaved bins), and the inverse real transform adds c·Re X_k·cos and −c·Im X_k·sin to the
// even and odd parts of samples 0..n/2, whose sum and difference are the samples j and n − j
// (c = 2 for the bins that stand for a conjugate pair, else 1; the imaginary parts of bins 0 and
// n/2 are no terms at all). The accumulators stay in registers and every input is read before
// the first store, so a row may be transformed in place. Roots are computed in long double from
// the exactly reduced index, with the multiples of an eighth turn set exactly, so bins 0 and
// n/2 of a real row have imaginary part exactly 0 and short lengths of simple values come out
// exact.
#include "engine/fft/direct_dft.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "engine/simd/wide.h"

// The sums are unrolled into registers; a call boundary would spill them.
#define WISPEN_DIRECT_INLINE inline __attribute__((always_inline))

namespace wispen {
namespace {

// exp(−2πi·index/n) rounded to Real, exact at multiples of an eighth turn.
template <class Real>
std::pair<Real, Real> root(long index, int n) {
  index %= n;
  if ((8 * index) % n == 0) {
    constexpr long double h = 0.707106781186547524400844362104849039L;
    static constexpr long double kCos[8] = {1, h, 0, -h, -1, -h, 0, h};
    static constexpr long double kSin[8] = {0, -h, -1, -h, 0, h, 1, h};
    const long e = 8 * index / n;
    return {static_cast<Real>(kCos[e]), static_cast<Real>(kSin[e])};
  }
  const long double angle = -2.0L * 3.141592653589793238462643383279502884L * index / n;
  return {static_cast<Real>(std::cos(angle)), static_cast<Real>(std::sin(angle))};
}

// Vectors that hold `reals` values.
template <class Real>
constexpr int vectors_for(int reals) {
  return (reals + simd::Wide<Real>::kWidth - 1) / simd::Wide<Real>::kWidth;
}

// The sums of one row: acc[v] = Σ_t x[t]·table[t][v] over `Terms` terms (a table row holds
// NV vectors), x[t] read from x + t·x_step; then the first `Out` reals of acc, times scale
// when `scaled`, go to out.
template <class Real, int Terms, int NV, int Out>
WISPEN_DIRECT_INLINE void dot_rows(const Real* x, int x_step, const Real* table, bool scaled,
                                   Real scale, Real* out) {
  using W = simd::Wide<Real>;
  constexpr int kW = W::kWidth;
  typename W::V acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = W::zero();
  for (int t = 0; t < Terms; ++t) {
    const typename W::V xt = W::broadcast(x + t * x_step);
    for (int v = 0; v < NV; ++v) acc[v] = W::fmadd(xt, W::load(table + (t * NV + v) * kW), acc[v]);
  }
  if (scaled) {
    const typename W::V s = W::set1(scale);
    for (int v = 0; v < NV; ++v) acc[v] = W::mul(acc[v], s);
  }
  for (int v = 0; v < NV; ++v) W::store(out + v * kW, acc[v], std::min(kW, Out - v * kW));
}

// A table of Terms rows of NV vectors, 32-byte aligned.
template <class Real, int Terms, int NV>
struct alignas(64) Table {
  Real at[Terms][NV * simd::Wide<Real>::kWidth] = {};
};

// Complex rows: term 2j is Re x_j with row (w_re, w_im, ...) of the outputs, term 2j + 1 is
// Im x_j with row (−w_im, w_re, ...).
template <class Real, int N>
Table<Real, 2 * N, vectors_for<Real>(2 * N)> complex_table(bool inverse) {
  Table<Real, 2 * N, vectors_for<Real>(2 * N)> t;
  for (int j = 0; j < N; ++j) {
    for (int k = 0; k < N; ++k) {
      auto [re, im] = root<Real>(long(j) * k, N);
      if (inverse) im = -im;
      t.at[2 * j][2 * k] = re, t.at[2 * j][2 * k + 1] = im;
      t.at[2 * j + 1][2 * k] = -im, t.at[2 * j + 1][2 * k + 1] = re;
    }
  }
  return t;
}

template <class Real, int N>
void complex_rows(const std::complex<Real>* in, std::complex<Real>* out, std::int64_t rows,
                  bool inverse, Real scale) {
  constexpr int NV = vectors_for<Real>(2 * N);
  static const auto forward_table = complex_table<Real, N>(false);
  static const auto inverse_table = complex_table<Real, N>(true);
  const Real* table = (inverse ? inverse_table : forward_table).at[0];
  const bool scaled = scale != Real(1);
  for (std::int64_t r = 0; r < rows; ++r) {
    dot_rows<Real, 2 * N, NV, 2 * N>(reinterpret_cast<const Real*>(in + r * N), 1, table, scaled,
                                     scale, reinterpret_cast<Real*>(out + r * N));
  }
}

// Real rows to bins, term j being x_j with row (cos, −sin) of the interleaved bins: for N below
// 10, where the even and odd parts below save fewer products than their set-up costs.
template <class Real, int N>
Table<Real, N, vectors_for<Real>(2 * (N / 2 + 1))> real_table() {
  Table<Real, N, vectors_for<Real>(2 * (N / 2 + 1))> t;
  for (int j = 0; j < N; ++j) {
    for (int k = 0; k <= N / 2; ++k) {
      const auto [re, im] = root<Real>(long(j) * k, N);
      t.at[j][2 * k] = re, t.at[j][2 * k + 1] = im;
    }
  }
  return t;
}

// Real rows to bins from the even and odd parts of the row: Re X_k = Σ e_j·cos θ_jk over
// e_0 = x_0, e_j = x_j + x_{N−j} and, for even N, e_{N/2} = x_{N/2}; Im X_k = Σ o_j·(−sin θ_jk)
// over o_j = x_j − x_{N−j}, 0 < j < N/2. The real and imaginary parts of the bins sum in
// vectors of their own, half the products of sums over interleaved bins, and are interleaved
// once at the end.
template <class Real, int N>
struct RealTables {
  static constexpr int kEven = N / 2 + 1, kOdd = (N - 1) / 2,
                       kVectors = vectors_for<Real>(N / 2 + 1);
  Table<Real, kEven, kVectors> cos;
  Table<Real, std::max(kOdd, 1), kVectors> neg_sin;
};

template <class Real, int N>
RealTables<Real, N> real_tables() {
  RealTables<Real, N> t;
  for (int k = 0; k <= N / 2; ++k) {
    for (int j = 0; j < RealTables<Real, N>::kEven; ++j) {
      t.cos.at[j][k] = root<Real>(long(j) * k, N).first;
    }
    for (int j = 1; j <= RealTables<Real, N>::kOdd; ++j) {
      t.neg_sin.at[j - 1][k] = root<Real>(long(j) * k, N).second;
    }
  }
  return t;
}

// (re_0, im_0, re_1, im_1, ...) of the first and the second half of the bins of two vectors.
inline void interleave(__m256d re, __m256d im, __m256d& first, __m256d& second) {
  const __m256d lo = _mm256_unpacklo_pd(re, im), hi = _mm256_unpackhi_pd(re, im);
  first = _mm256_permute2f128_pd(lo, hi, 0x20);
  second = _mm256_permute2f128_pd(lo, hi, 0x31);
}
inline void interleave(__m256 re, __m256 im, __m256& first, __m256& second) {
  const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
  first = _mm256_permute2f128_ps(lo, hi, 0x20);
  second = _mm256_permute2f128_ps(lo, hi, 0x31);
}

template <class Real, int N>
void real_rows(const Real* in, std::complex<Real>* out, std::int64_t rows) {
  using W = simd::Wide<Real>;
  using T = RealTables<Real, N>;
  constexpr int kW = W::kWidth, B = N / 2 + 1, NV = T::kVectors;
  if constexpr (N < 10) {
    static const auto table = real_table<Real, N>();
    for (std::int64_t r = 0; r < rows; ++r) {
      dot_rows<Real, N, vectors_for<Real>(2 * B), 2 * B>(in + r * N, 1, table.at[0], false, Real(1),
                                                         reinterpret_cast<Real*>(out + r * B));
    }
    return;
  }
  static const T tables = real_tables<Real, N>();
  for (std::int64_t r = 0; r < rows; ++r) {
    const Real* x = in + r * N;
    typename W::V re[NV], im[NV];
    for (int v = 0; v < NV; ++v) re[v] = im[v] = W::zero();
    for (int j = 0; j < T::kEven; ++j) {
      const Real e = j == 0 || 2 * j == N ? x[j] : x[j] + x[N - j];
      const typename W::V ej = W::set1(e);
      for (int v = 0; v < NV; ++v) re[v] = W::fmadd(ej, W::load(tables.cos.at[j] + v * kW), re[v]);
    }
    for (int j = 1; j <= T::kOdd; ++j) {
      const typename W::V oj = W::set1(x[j] - x[N - j]);
      for (int v = 0; v < NV; ++v) {
        im[v] = W::fmadd(oj, W::load(tables.neg_sin.at[j - 1] + v * kW), im[v]);
      }
    }
    Real* dst = reinterpret_cast<Real*>(out + r * B);
    for (int v = 0; v < NV; ++v) {
      typename W::V first, second;
      interleave(re[v], im[v], first, second);
      const int at = 2 * v * kW;  // the reals before this pair of vectors
      W::store(dst + at, first, std::min(kW, 2 * B - at));
      if (2 * B - at > kW) W::store(dst + at + kW, second, std::min(kW, 2 * B - at - kW));
    }
  }
}

// Bins to real rows from the parts of the bins apart: with θ_jk = 2πjk/N and c_k = 1 for bins 0
// and N/2, else 2, A_j = Σ_k c_k·Re X_k·cos θ_jk and B_j = −Σ_k c_k·Im X_k·sin θ_jk (the bins
// other than 0 and N/2, whose imaginary parts are not read) for 0 <= j <= N/2 give
// x_j = (A_j + B_j)/N and x_{N−j} = (A_j − B_j)/N: cos is even in j and sin odd, so half the
// samples' products give them all.
template <class Real, int N>
struct InverseRealTables {
  static constexpr int kRe = N / 2 + 1, kIm = (N - 1) / 2, kVectors = vectors_for<Real>(N / 2 + 1);
  Table<Real, kRe, kVectors> cos;
  Table<Real, std::max(kIm, 1), kVectors> neg_sin;
};

template <class Real, int N>
InverseRealTables<Real, N> inverse_real_tables() {
  using T = InverseRealTables<Real, N>;
  T t;
  for (int j = 0; j <= N / 2; ++j) {
    for (int k = 0; k < T::kRe; ++k) {
      const Real c = (k == 0 || 2 * k == N) ? Real(1) : Real(2);
      t.cos.at[k][j] = c * root<Real>(long(j) * k, N).first;
    }
    for (int k = 1; k <= T::kIm; ++k) {
      t.neg_sin.at[k - 1][j] = 2 * root<Real>(long(j) * k, N).second;
    }
  }
  return t;
}

template <class Real, int N>
void inverse_real_rows(const std::complex<Real>* in, Real* out, std::int64_t rows) {
  using W = simd::Wide<Real>;
  using T = InverseRealTables<Real, N>;
  constexpr int kW = W::kWidth, B = N / 2 + 1, NV = T::kVectors;
  static const T tables = inverse_real_tables<Real, N>();
  const typename W::V scale = W::set1(static_cast<Real>(1.0 / N));
  for (std::int64_t r = 0; r < rows; ++r) {
    const Real* x = reinterpret_cast<const Real*>(in + r * B);
    typename W::V a[NV], b[NV];
    for (int v = 0; v < NV; ++v) a[v] = b[v] = W::zero();
    for (int k = 0; k < T::kRe; ++k) {
      const typename W::V re = W::set1(x[2 * k]);
      for (int v = 0; v < NV; ++v) a[v] = W::fmadd(re, W::load(tables.cos.at[k] + v * kW), a[v]);
    }
    for (int k = 1; k <= T::kIm; ++k) {
      const typename W::V im = W::set1(x[2 * k + 1]);
      for (int v = 0; v < NV; ++v) {
        b[v] = W::fmadd(im, W::load(tables.neg_sin.at[k - 1] + v * kW), b[v]);
      }
    }
    // x_0 .. x_{N/2} in place, x_{N−1} .. x_{N−kIm} mirrored from a spilled row.
    Real* dst = out + r * N;
    alignas(32) Real mirrored[NV * kW];
    const typename W::V one = W::set1(Real(1)), minus_one = W::set1(Real(-1));
    for (int v = 0; v < NV; ++v) {
      // a ± b, each rounded once
      const typename W::V sum = W::fmadd(b[v], one, a[v]),
                          difference = W::fmadd(b[v], minus_one, a[v]);
      W::store(dst + v * kW, W::mul(sum, scale), std::min(kW, N / 2 + 1 - v * kW));
      W::store(mirrored + v * kW, W::mul(difference, scale), kW);
    }
    for (int j = 1; j <= T::kIm; ++j) dst[N - j] = mirrored[j];
  }
}

// Kernel tables indexed by n (entry 0 unused).
template <class Real>
using ComplexKernel = void (*)(const std::complex<Real>*, std::complex<Real>*, std::int64_t, bool,
                               Real);
template <class Real>
using RealKernel = void (*)(const Real*, std::complex<Real>*, std::int64_t);
template <class Real>
using InverseRealKernel = void (*)(const std::complex<Real>*, Real*, std::int64_t);

template <class Real, std::size_t... I>
constexpr std::array<ComplexKernel<Real>, sizeof...(I) + 1> complex_kernels(
    std::index_sequence<I...>) {
  return {nullptr, &complex_rows<Real, int(I) + 1>...};
}
template <class Real, std::size_t... I>
constexpr std::array<RealKernel<Real>, sizeof...(I) + 1> real_kernels(std::index_sequence<I...>) {
  return {nullptr, &real_rows<Real, int(I) + 1>...};
}
template <class Real, std::size_t... I>
constexpr std::array<InverseRealKernel<Real>, sizeof...(I) + 1> inverse_real_kernels(
    std::index_sequence<I...>) {
  return {nullptr, &inverse_real_rows<Real, int(I) + 1>...};
}

template <class Real>
constexpr auto kComplexKernels =
    complex_kernels<Real>(std::make_index_sequence<kDirectComplexMax>{});
template <class Real>
constexpr auto kRealKernels = real_kernels<Real>(std::make_index_sequence<kDirectRealMax>{});
template <class Real>
constexpr auto kInverseRealKernels =
    inverse_real_kernels<Real>(std::make_index_sequence<kDirectRealMax>{});

}  // namespace

template <class Real>
void direct_dft_rows(const std::complex<Real>* in, std::complex<Real>* out, std::int64_t rows,
                     int n, bool inverse, Real scale) {
  kComplexKernels<Real>[n](in, out, rows, inverse, scale);
}
template <class Real>
void direct_rfft_rows(const Real* in, std::complex<Real>* out, std::int64_t rows, int n) {
  kRealKernels<Real>[n](in, out, rows);
}
template <class Real>
void direct_irfft_rows(const std::complex<Real>* in, Real* out, std::int64_t rows, int n) {
  kInverseRealKernels<Real>[n](in, out, rows);
}

template void direct_dft_rows<double>(const std::complex<double>* in, std::complex<double>* out,
                                      std::int64_t rows, int n, bool inverse, double scale);
template void direct_dft_rows<float>(const std::complex<float>* in, std::complex<float>* out,
                                     std::int64_t rows, int n, bool inverse, float scale);
template void direct_irfft_rows<double>(const std::complex<double>* in, double* out,
                                        std::int64_t rows, int n);
template void direct_irfft_rows<float>(const std::complex<float>* in, float* out, std::int64_t rows,
                                       int n);
template void direct_rfft_rows<double>(const double* in, std::complex<double>* out,
                                       std::int64_t rows, int n);
template void direct_rfft_rows<float>(const float* in, std::complex<float>* out, std::int64_t rows,
                                      int n);

}  // namespace wispen
