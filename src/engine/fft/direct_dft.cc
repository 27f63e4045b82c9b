// Direct DFT kernels of tiny lengths. Each output row is a set of dot products of the input
// row with a table whose rows are laid out like the interleaved output, so one broadcast input
// value and one fused multiply-add per output vector add a term: a complex row adds
// Re x_j·(w_re, w_im, ...) and Im x_j·(−w_im, w_re, ...), a real row adds x_j·(cos, −sin, ...),
// and the inverse real transform adds Re X_k·c·cos and Im X_k·(−c·sin) per sample (c = 2 for
// the bins that stand for a conjugate pair, else 1; the imaginary parts of bins 0 and n/2 are
// no terms at all). The accumulators stay in registers and every input is read before the
// first store, so a row may be transformed in place. Roots are computed in long double from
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

// Real rows to bins: term j is x_j with row (cos, −sin) of the bins.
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

template <class Real, int N>
void real_rows(const Real* in, std::complex<Real>* out, std::int64_t rows) {
  constexpr int B = N / 2 + 1;
  constexpr int NV = vectors_for<Real>(2 * B);
  static const auto table = real_table<Real, N>();
  for (std::int64_t r = 0; r < rows; ++r) {
    dot_rows<Real, N, NV, 2 * B>(in + r * N, 1, table.at[0], false, Real(1),
                                 reinterpret_cast<Real*>(out + r * B));
  }
}

// Bins to real rows. The terms are the bins' parts that are read: Re X_k for every bin, Im X_k
// for the bins other than 0 and n/2, in the order of the interleaved input, so term t reads
// input real kInput[t]. Rows hold c·cos and −c·sin of the samples.
template <int N>
struct InverseTerms {
  static constexpr int B = N / 2 + 1;
  static constexpr int kCount = 2 * B - 1 - (N % 2 == 0 ? 1 : 0);
  int input[kCount] = {};
  constexpr InverseTerms() {
    int t = 0;
    for (int i = 0; i < 2 * B; ++i) {
      const bool unread_imag = i == 1 || (N % 2 == 0 && i == N + 1);
      if (!unread_imag) input[t++] = i;
    }
  }
};

template <class Real, int N>
Table<Real, InverseTerms<N>::kCount, vectors_for<Real>(N)> inverse_real_table() {
  constexpr InverseTerms<N> terms;
  Table<Real, InverseTerms<N>::kCount, vectors_for<Real>(N)> t;
  for (int term = 0; term < InverseTerms<N>::kCount; ++term) {
    const int k = terms.input[term] / 2;
    const bool imag = terms.input[term] % 2 == 1;
    const Real c = (k == 0 || 2 * k == N) ? Real(1) : Real(2);
    for (int j = 0; j < N; ++j) {
      const auto [re, im] = root<Real>(long(j) * k, N);  // (cos θ, −sin θ)
      t.at[term][j] = c * (imag ? im : re);
    }
  }
  return t;
}

template <class Real, int N>
void inverse_real_rows(const std::complex<Real>* in, Real* out, std::int64_t rows) {
  constexpr int B = N / 2 + 1;
  constexpr InverseTerms<N> terms;
  constexpr int T = InverseTerms<N>::kCount;
  constexpr int NV = vectors_for<Real>(N);
  static const auto table = inverse_real_table<Real, N>();
  const Real scale = static_cast<Real>(1.0 / N);
  for (std::int64_t r = 0; r < rows; ++r) {
    const Real* src = reinterpret_cast<const Real*>(in + r * B);
    // The read parts, gathered so the sums step through them one by one.
    Real x[T];
    for (int t = 0; t < T; ++t) x[t] = src[terms.input[t]];
    dot_rows<Real, T, NV, N>(x, 1, table.at[0], true, scale, out + r * N);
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
