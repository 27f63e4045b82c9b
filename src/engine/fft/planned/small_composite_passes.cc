// Whole transforms of a few short lengths (double: 24, 30, 32, 60, 64, 120, 128, 256, 512; float:
// the same and 1024) as one call with every step's radix, span and trip count fixed at compile
// time. At the shortest of these the general schedule spends about a third of its time between the
// kernels (classifying the radix list, choosing and calling a kernel per step, setting up constants
// and loop bounds); up to 512 the compile-time steps also run a quarter fewer instructions. Each
// step runs over the linear index t = g·m + j of its n/p butterflies, W at a time (a vector: 2
// complex doubles, 4 complex floats): the inputs x_r(t) = in[t + r·n/p] are contiguous in t
// whatever the span; the twiddles come from a table built once per length and direction with the
// plan's angle formula, one entry per column at a span that is a multiple of W and one per
// butterfly otherwise; a vector whose butterflies lie in different groups stores its lanes apart
// (at span 1 in float as one transpose into the groups' output runs). The butterflies left over a
// whole vector run on scalar lanes (at span 1 in float: as one masked vector).
//
// The file is also built at 512 bits (4 complex doubles, 8 floats to a vector) for the lengths
// whose every step fills whole vectors and whose spans are 1 or multiples of the vector, so
// that the 512-bit form runs no scalar or split lanes and gives the 256-bit form's bits.
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"

namespace wispen {
namespace {

using namespace simd;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kC3 = -0.5;
constexpr double kS3 = 0.8660254037844386;

// The p-point DFT on lanes L (vectors or one complex value), direction fixed by kInverse.
template <class L, int P, bool kInverse>
struct Butterfly {
  OddButterfly<L, P> odd;
  Butterfly() : odd(kInverse) {}
  WISPEN_INLINE void operator()(const L* x, L* y) const { odd(x, y); }
};
template <class L, bool kInverse>
struct Butterfly<L, 3, kInverse> {
  OddButterfly<L, 3> odd;
  Butterfly() : odd(kInverse, kC3, kS3) {}
  WISPEN_INLINE void operator()(const L* x, L* y) const { odd(x, y); }
};
template <class L, bool kInverse>
struct Butterfly<L, 2, kInverse> {
  WISPEN_INLINE void operator()(const L* x, L* y) const {
    y[0] = add(x[0], x[1]);
    y[1] = sub(x[0], x[1]);
  }
};
template <class L, bool kInverse>
struct Butterfly<L, 4, kInverse> {
  WISPEN_INLINE void operator()(const L* x, L* y) const {
    butterfly4(x[0], x[1], x[2], x[3], Turn<kInverse>{}, y);
  }
};
template <class L, bool kInverse>
struct Butterfly<L, 8, kInverse> {
  Const<L> half = bcast<L>(kSqrtHalf);
  WISPEN_INLINE void operator()(const L* x, L* y) const {
    butterfly8(x, Turn<kInverse>{}, half, y);
  }
};

// 16 points as 4 × 4: 4-point DFTs of x(4·a + b) over a, the internal twiddles
// exp(σ·2πi·b·k1/16), then 4-point DFTs over b; output k1 + 4·k2.
template <class L, bool kInverse>
struct Butterfly<L, 16, kInverse> {
  Const<L> c1 = bcast<L>(0.92387953251128674),
           s1 = bcast<L>(kInverse ? 0.38268343236508977 : -0.38268343236508977);
  Const<L> c2 = bcast<L>(kSqrtHalf), s2 = bcast<L>(kInverse ? kSqrtHalf : -kSqrtHalf);
  Const<L> c3 = bcast<L>(0.38268343236508977),
           s3 = bcast<L>(kInverse ? 0.92387953251128674 : -0.92387953251128674);
  Const<L> c9 = bcast<L>(-0.92387953251128674),  // exp(σ·2πi·9/16) = −exp(σ·2πi/16)
      s9 = bcast<L>(kInverse ? -0.38268343236508977 : 0.38268343236508977);
  WISPEN_INLINE L turn(L v, int e) const {  // v · exp(σ·2πi·e/16), e = b·k1 in 1, 2, 3, 4, 6, 9
    switch (e) {
      case 1:
        return cmul_dup(v, c1, s1);
      case 2:
        return cmul_dup(v, c2, s2);
      case 3:
        return cmul_dup(v, c3, s3);
      case 4:
        return rotate(v, Turn<kInverse>{});
      case 6:
        return cmul_dup(rotate(v, Turn<kInverse>{}), c2, s2);
      default:
        return cmul_dup(v, c9, s9);
    }
  }
  WISPEN_INLINE void operator()(const L* x, L* y) const {
    L a[4][4];
    for (int b = 0; b < 4; ++b) {
      butterfly4(x[b], x[4 + b], x[8 + b], x[12 + b], Turn<kInverse>{}, a[b]);
      for (int k1 = 1; k1 < 4; ++k1) {
        if (b > 0) a[b][k1] = turn(a[b][k1], b * k1);
      }
    }
    for (int k1 = 0; k1 < 4; ++k1) {
      L v[4];
      butterfly4(a[0][k1], a[1][k1], a[2][k1], a[3][k1], Turn<kInverse>{}, v);
      for (int k2 = 0; k2 < 4; ++k2) y[k1 + 4 * k2] = v[k2];
    }
  }
};

// 15 points as 3 × 5 by the prime-factor (Good–Thomas) map, which needs no twiddles between
// the two: input 5·a + 3·b (mod 15) is point a of 3-point DFT b, whose output k1 becomes point
// b of 5-point DFT k1, whose output k2 is X(10·k1 + 6·k2 mod 15).
template <class L, bool kInverse>
struct Butterfly<L, 15, kInverse> {
  Butterfly<L, 3, kInverse> three;
  Butterfly<L, 5, kInverse> five;
  WISPEN_INLINE void operator()(const L* x, L* y) const {
    L u[3][5];
    for (int b = 0; b < 5; ++b) {
      const L t[3] = {x[(3 * b) % 15], x[(5 + 3 * b) % 15], x[(10 + 3 * b) % 15]};
      L v[3];
      three(t, v);
      for (int k1 = 0; k1 < 3; ++k1) u[k1][b] = v[k1];
    }
    for (int k1 = 0; k1 < 3; ++k1) {
      L v[5];
      five(u[k1], v);
      for (int k2 = 0; k2 < 5; ++k2) y[(10 * k1 + 6 * k2) % 15] = v[k2];
    }
  }
};

// Twiddles per radix index of a step of radix p at span m, with w butterflies to a vector:
// one per column at a span that is a multiple of w (the butterflies of a vector never lie in
// different groups), else one per butterfly.
constexpr int twiddle_entries(int n, int p, int m, int w) {
  return m % w == 0 ? m : n / p;
}

// The radix list of a length: kList[s] is the radix of step s, span(s) its span.
template <int... P>
struct Radices {
  static constexpr int kCount = sizeof...(P);
  static constexpr std::array<int, sizeof...(P)> kList = {P...};
  static constexpr int span(int s) {
    int m = 1;
    for (int i = 0; i < s; ++i) m *= kList[i];
    return m;
  }
  static constexpr int entries(int n, int s, int w) {
    return twiddle_entries(n, kList[s], span(s), w);
  }
  // Reals of step s's twiddle table: for r = 1..p-1, entries(n, s) duplicated real parts, then
  // as many duplicated imaginary parts (step 0 has none).
  static constexpr int table_size(int n, int s, int w) {
    return s == 0 ? 0 : (kList[s] - 1) * 4 * entries(n, s, w);
  }
  static constexpr int table_offset(int n, int s, int w) {
    int offset = 0;
    for (int i = 0; i < s; ++i) offset += table_size(n, i, w);
    return offset;
  }
  static constexpr int total_size(int n, int w) { return table_offset(n, sizeof...(P), w); }
};

// The twiddle tables of all steps of length N, with the plan's angle formula (in double,
// rounded once to Real). Built once per length and direction and kept for the process (a plain
// array: no library container is instantiated here, which in the 512-bit build could lend its
// out-of-line copy to other files).
template <class Real, int N, class R>
const Real* build_tables(bool inverse) {
  constexpr int W = kWidth<Real>;
  Real* table = new Real[R::total_size(N, W) + 1]();
  const double signed_two_pi = inverse ? kTwoPi : -kTwoPi;
  for (int s = 1; s < R::kCount; ++s) {
    const int p = R::kList[s], m = R::span(s), count = R::entries(N, s, W);
    const double reciprocal = 1.0 / static_cast<std::int32_t>(p * m);
    Real* block = table + R::table_offset(N, s, W);
    for (int r = 1; r < p; ++r) {
      const double base = r * signed_two_pi;
      Real* re = block + (r - 1) * 4 * count;
      Real* im = re + 2 * count;
      for (int t = 0; t < count; ++t) {
        const double theta = ((t % m) * base) * reciprocal;
        re[2 * t] = re[2 * t + 1] = static_cast<Real>(std::cos(theta));
        im[2 * t] = im[2 * t + 1] = static_cast<Real>(std::sin(theta));
      }
    }
  }
  return table;
}

// Complex value i of vector v stored alone at p (not needed in the 512-bit build, whose
// groups are whole vectors).
[[maybe_unused]] WISPEN_INLINE void store_one(double* p, __m256d v, int i) {
  _mm_storeu_pd(p, i == 0 ? _mm256_castpd256_pd128(v) : _mm256_extractf128_pd(v, 1));
}
[[maybe_unused]] WISPEN_INLINE void store_one(float* p, __m256 v, int i) {
  const __m128 half = (i & 2) ? _mm256_extractf128_ps(v, 1) : _mm256_castps256_ps128(v);
  if (i & 1) {
    _mm_storeh_pi(reinterpret_cast<__m64*>(p), half);
  } else {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), half);
  }
}

// One step of radix P at span M: butterflies t = 0..N/P-1, W to a vector.
template <class Real, int N, int P, int M, bool kInverse, bool kScale>
WISPEN_INLINE void step(const Real* in, Real* out, const Real* table, Real scale) {
  constexpr int T = N / P;
  constexpr int W = kWidth<Real>;
  using V = Vec<Real>;
  using S = Cx<Real>;
  const Butterfly<V, P, kInverse> vector_butterfly;
  const Butterfly<S, P, kInverse> scalar_butterfly;
  const V vscale = bcast<V>(scale);
  constexpr int E = twiddle_entries(N, P, M, W);  // twiddle entries per radix index
  // Butterflies t..t+W-1, whose twiddles sit at entry e of each radix index's row.
  auto vector_of = [&](int t, int e) __attribute__((always_inline)) {
    V x[P], y[P];
    x[0] = load_vec(in + 2 * t);
    for (int r = 1; r < P; ++r) {
      x[r] = load_vec(in + 2 * (t + r * T));
      if constexpr (M > 1) {
        const Real* w = table + (r - 1) * 4 * E + 2 * e;
        x[r] = cmul_dup(x[r], load_vec(w), load_vec(w + 2 * E));
      }
    }
    vector_butterfly(x, y);
    if constexpr (kScale) {
      for (int q = 0; q < P; ++q) y[q] = mul(y[q], vscale);
    }
    const int o0 = t + (t / M) * (P - 1) * M;
    if constexpr (M == 1 && W > 2) {  // one group per lane: transpose into P-runs
      store_group_block<P>(out, y, t);
    } else if constexpr (kKernelBits == 512) {  // M a multiple of W (see Lengths)
      for (int q = 0; q < P; ++q) store(out + 2 * (o0 + q * M), y[q]);
    } else {
      if (M % W == 0 || t / M == (t + W - 1) / M) {  // all W butterflies in one group
        for (int q = 0; q < P; ++q) store(out + 2 * (o0 + q * M), y[q]);
      } else {
        for (int i = 0; i < W; ++i) {
          const int o = (t + i) + ((t + i) / M) * (P - 1) * M;
          for (int q = 0; q < P; ++q) store_one(out + 2 * (o + q * M), y[q], i);
        }
      }
    }
  };
  constexpr int kVectorEnd = T - T % W;
  if constexpr (M % W == 0) {
    for (int g = 0; g < T / M; ++g) {
      for (int j = 0; j < M; j += W) vector_of(g * M + j, j);
    }
  } else {
    for (int t = 0; t < kVectorEnd; t += W) vector_of(t, t);
  }
  constexpr int kLeft = T - kVectorEnd;
  if constexpr (M == 1 && W > 2 && kLeft > 0) {
    // In float at span 1 (no twiddles) the butterflies left over make one partial vector,
    // loaded and stored masked: cheaper than up to three butterflies on scalar lanes.
    V x[P], y[P];
    for (int r = 0; r < P; ++r) x[r] = load_first<kLeft>(in + 2 * (kVectorEnd + r * T));
    vector_butterfly(x, y);
    if constexpr (kScale) {
      for (int q = 0; q < P; ++q) y[q] = mul(y[q], vscale);
    }
    store_group_block<P, kLeft>(out, y, kVectorEnd);
    return;
  }
  // The butterflies left over a whole vector, on scalar lanes (only when M % W != 0, so one
  // entry per butterfly).
  for (int t = kVectorEnd; t < T; ++t) {
    S x[P], y[P];
    x[0] = load_cx(in + 2 * t);
    for (int r = 1; r < P; ++r) {
      x[r] = load_cx(in + 2 * (t + r * T));
      if constexpr (M > 1) {
        const Real* w = table + (r - 1) * 4 * E + 2 * t;
        x[r] = cmul_dup(x[r], w[0], w[2 * E]);
      }
    }
    scalar_butterfly(x, y);
    const int o = t + (t / M) * (P - 1) * M;
    for (int q = 0; q < P; ++q) store_cx(out + 2 * (o + q * M), kScale ? mul(y[q], scale) : y[q]);
  }
}

// Steps S.. of radix list R from in to out, the ones before the last writing to first, then
// to second, alternately.
template <class Real, int N, class R, int S, bool kInverse, bool kScale>
WISPEN_INLINE void steps_from(const Real* in, Real* out, Real* first, Real* second,
                              const Real* tables, Real scale) {
  constexpr bool kLast = S + 1 == R::kCount;
  Real* dst = kLast ? out : first;
  step<Real, N, R::kList[S], R::span(S), kInverse, kScale && kLast>(
      in, dst, tables + R::table_offset(N, S, kWidth<Real>), scale);
  if constexpr (!kLast)
    steps_from<Real, N, R, S + 1, kInverse, kScale>(first, out, second, first, tables, scale);
}

template <class Real, int N, class R, bool kInverse, bool kScale>
void transform(const Real* in, Real* out, Real* a, Real* b, Real scale) {
  static const Real* const tables = build_tables<Real, N, R>(kInverse);
  steps_from<Real, N, R, 0, kInverse, kScale>(in, out, a, b, tables, scale);
}

// The lengths served here, each with its radix list and its four direction and scale forms.
template <class Real>
struct Entry {
  int n;
  RowKernel<Real> forms[2][2];  // [inverse][scaled]
};
// Whether every step of radix list R of length N fills whole vectors of W butterflies, at
// span 1 or a multiple of W.
template <int N, class R>
constexpr bool whole_vectors(int w) {
  for (int s = 0; s < R::kCount; ++s) {
    const int m = R::span(s);
    if ((N / R::kList[s]) % w != 0 || (m != 1 && m % w != 0)) return false;
  }
  return true;
}
template <class Real, int N, class R>
constexpr Entry<Real> entry() {
  static_assert(kKernelBits == 256 || whole_vectors<N, R>(kWidth<Real>),
                "the 512-bit form serves only lengths of whole vectors");
  return {N,
          {{transform<Real, N, R, false, false>, transform<Real, N, R, false, true>},
           {transform<Real, N, R, true, false>, transform<Real, N, R, true, true>}}};
}
// Radix lists as measured fastest, the odd part of 60 and 120 as one 15-point step. 16 stays
// with the general schedule's single fused pass; from 1024 on the general schedule's kernels
// measured faster (although this form runs fewer instructions there).
template <class Real>
struct Lengths;
#if defined(WISPEN_KERNEL_BITS) && WISPEN_KERNEL_BITS == 512
// At 512 bits: the lengths of the lists below whose steps fill whole vectors.
template <>
struct Lengths<double> {
  static constexpr Entry<double> kList[] = {
      entry<double, 32, Radices<8, 4>>(),     entry<double, 64, Radices<8, 8>>(),
      entry<double, 128, Radices<16, 8>>(),   entry<double, 256, Radices<16, 16>>(),
      entry<double, 512, Radices<8, 8, 8>>(),
  };
};
template <>
struct Lengths<float> {
  static constexpr Entry<float> kList[] = {
      entry<float, 64, Radices<8, 8>>(),       entry<float, 128, Radices<8, 16>>(),
      entry<float, 256, Radices<8, 8, 4>>(),   entry<float, 512, Radices<8, 8, 8>>(),
      entry<float, 1024, Radices<8, 16, 8>>(),
  };
};
#else
template <>
struct Lengths<double> {
  static constexpr Entry<double> kList[] = {
      entry<double, 24, Radices<8, 3>>(),     entry<double, 30, Radices<2, 3, 5>>(),
      entry<double, 60, Radices<4, 15>>(),    entry<double, 120, Radices<8, 15>>(),
      entry<double, 32, Radices<8, 4>>(),     entry<double, 64, Radices<8, 8>>(),
      entry<double, 128, Radices<16, 8>>(),   entry<double, 256, Radices<16, 16>>(),
      entry<double, 512, Radices<8, 8, 8>>(),
  };
};
// Float holds four butterflies to a vector, so a step with fewer than four butterflies per
// group splits its stores: the lists that measured fastest start with a step whose span-1
// output is stored by 4 × 4 transposes, and break 24 and 60 into 4, 2, 3 and 4, 3, 5 where
// double uses 8, 3 and 4, 15. 30 runs as 15, 2 in float (41 ns, against 135 in the general
// schedule, whose 3 · 5 step has only two columns and runs on scalar lanes) and as 2, 3, 5 in
// double (47 ns against 87). At 128 this form is a few percent faster than the general schedule
// at 256 bits and some 14 % at 512 bits; at 1024 it still wins in float (not from 2048 on).
// Float 128 and 1024 run their radix 16 second: at 512 bits 57 → 52 ns and 648 → 606, at 256
// bits level (both widths must share a list, for their bits); 256 as 16, 16 gained as much at
// 512 bits (128 → 111 ns) but lost 5 % at 256 bits, and stays 8, 8, 4.
template <>
struct Lengths<float> {
  static constexpr Entry<float> kList[] = {
      entry<float, 24, Radices<4, 2, 3>>(),  entry<float, 30, Radices<15, 2>>(),
      entry<float, 60, Radices<4, 3, 5>>(),  entry<float, 120, Radices<8, 15>>(),
      entry<float, 32, Radices<4, 2, 4>>(),  entry<float, 64, Radices<8, 8>>(),
      entry<float, 128, Radices<8, 16>>(),   entry<float, 256, Radices<8, 8, 4>>(),
      entry<float, 512, Radices<8, 8, 8>>(), entry<float, 1024, Radices<8, 16, 8>>(),
  };
};
#endif

}  // namespace

template <class Real, int kBits>
RowKernel<Real> small_composite_row_kernel(int n, bool inverse, bool scaled) {
  static_assert(kBits == kKernelBits);
  for (const Entry<Real>& e : Lengths<Real>::kList) {
    if (e.n == n) return e.forms[inverse ? 1 : 0][scaled ? 1 : 0];
  }
  return nullptr;
}

template <class Real, int kBits>
bool small_composite_length(int n) {
  return small_composite_row_kernel<Real, kBits>(n, false, false) != nullptr;
}

template RowKernel<double> small_composite_row_kernel<double, kKernelBits>(int n, bool inverse,
                                                                           bool scaled);
template RowKernel<float> small_composite_row_kernel<float, kKernelBits>(int n, bool inverse,
                                                                         bool scaled);
template bool small_composite_length<double, kKernelBits>(int n);
template bool small_composite_length<float, kKernelBits>(int n);

}  // namespace wispen
