// First passes of radix 9, 25 and 49: stages 0 and 1 of a plan that starts with two equal
// radices r = 3, 5 or 7, done as one R = r·r point DFT per group (decimation in time: inner
// r-point DFTs, twiddles exp(σ·2πi·r2·q1/R), outer r-point DFTs). The internal twiddles come
// from small process-wide tables of roots of unity, not from the plan. The vector path runs W
// groups side by side with fixed-constant butterflies; the scalar routines finish the left-over
// groups with direct sums. The radix-25 pass can read its row as split real and imaginary
// arrays, which lets the real FFT transform two real rows of 625 as one complex row.
#include <cstdint>

#include "engine/fft/planned/butterflies.h"
#include "engine/fft/planned/kernels.h"

namespace wispen {
namespace {

using namespace simd;

// The butterfly constants are kept in double and broadcast at the row's precision. kSqrt3Half is
// sin(2π/3), kSin2Pi5 and kSin4Pi5 are the sines their names give, and kSqrt5Quarter is √5/4, half
// the difference of the two cosines of order 5: cos(2π/5) = −1/4 + √5/4 ≈ 0.309 and cos(4π/5) =
// −1/4 − √5/4 ≈ −0.809.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrt3Half = 0.8660254037844386;
constexpr double kSqrt5Quarter = 0.5590169943749475;
constexpr double kSin2Pi5 = 0.9510565162951535;
constexpr double kSin4Pi5 = 0.5877852522924731;

// Roots of unity of order K: K cosines cos(2π·i/K), then K sines sin(2π·i/K).
template <class Real, int K>
struct RootTable {
  Real value[2 * K];
  RootTable() {
    for (int i = 0; i < K; ++i) {
      // Orders 25 and 49 step by the double 2π/K; the small orders take each angle rounded on
      // its own from extended precision.
      const double angle =
          (K == 25 || K == 49)
              ? i * (kTwoPi / K)
              : static_cast<double>(i * 6.28318530717958647692528676655900577L / K);
      // The angle and its cosine are taken in double and rounded once to Real, so the float table
      // holds rounded double values.
      value[i] = static_cast<Real>(std::cos(angle));
      value[K + i] = static_cast<Real>(std::sin(angle));
    }
  }
  // No range check or reduction is made: i must lie in 0..K−1. An index from K on would silently
  // read a sine instead of a cosine.
  Real cos(int i) const { return value[i]; }
  Real sin(int i) const { return value[K + i]; }
};

template <class Real, int K, int kOwner>
const RootTable<Real, K>& root_table() {
  // kOwner is part of the template arguments, so each value of it gets a table of its own with
  // equal contents: the vector path uses 0 and the scalar routine 1. The static's initialization
  // is thread-safe, so several threads may make the first call at once.
  static const RootTable<Real, K>* table = new RootTable<Real, K>();  // never destroyed
  return *table;
}

// r-point DFTs with fixed constants (vector path).
template <class L, int r>
struct SmallDft;
template <class L>
struct SmallDft<L, 3> {
  Const<L> c3 = bcast<L>(-0.5), s;
  // The sine passed to butterfly3 is positive for the forward transform, the reverse of the
  // radix-5 constants' sign below. The two conventions belong to their own butterflies and cannot
  // be swapped.
  explicit SmallDft(bool inverse) : s(bcast<L>(inverse ? -kSqrt3Half : kSqrt3Half)) {}
  void operator()(const L* x, L* y) const { butterfly3(x[0], x[1], x[2], c3, s, y); }
};
template <class L>
struct SmallDft<L, 5> {
  Const<L> quarter = bcast<L>(0.25), root5 = bcast<L>(kSqrt5Quarter), s1, s2;
  explicit SmallDft(bool inverse)
      : s1(bcast<L>(inverse ? kSin2Pi5 : -kSin2Pi5)),
        s2(bcast<L>(inverse ? kSin4Pi5 : -kSin4Pi5)) {}
  // Pairs inputs 1, 4 and 2, 3, whose roots are conjugates: the sums take only cosines and the
  // differences only sines, so outputs 1, 4 and 2, 3 each come from one shared pair of values. x
  // and y must not overlap, because y[0] is written before x[0] is read again.
  void operator()(const L* x, L* y) const {
    const L a1 = add(x[1], x[4]), a2 = add(x[2], x[3]);
    const L b1 = sub(x[1], x[4]), b2 = sub(x[2], x[3]);
    const L s = add(a1, a2);
    y[0] = add(x[0], s);
    // With s = a1 + a2, the terms x0 − s/4 ± (a1 − a2)·√5/4 equal x0 + a1·cos(2π/5) + a2·cos(4π/5)
    // and the same with the cosines exchanged, which saves multiplications.
    const L c = sub(x[0], mul(s, quarter));
    const L e = mul(sub(a1, a2), root5);
    const L A1 = add(c, e), A2 = sub(c, e);
    const L B1 = fmadd(b1, s1, mul(b2, s2));
    // Output 2 needs the sines of 4π/5 and 8π/5. The latter is −sin(2π/5), hence the subtraction
    // with s1.
    const L B2 = sub(mul(b1, s2), mul(b2, s1));
    const L iB1 = mul_i(B1), iB2 = mul_i(B2);
    y[1] = add(A1, iB1);
    y[4] = sub(A1, iB1);
    y[2] = add(A2, iB2);
    y[3] = sub(A2, iB2);
  }
};
template <class L>
struct SmallDft<L, 7> {
  OddButterfly<L, 7> butterfly;
  explicit SmallDft(bool inverse) : butterfly(inverse) {}
  void operator()(const L* x, L* y) const { butterfly(x, y); }
};

// e counts complex values, not reals: split input has value e at in[e] and im[e], interleaved
// input has it at in[2e] and in[2e + 1]. The choice is made at compile time, so im may be null
// when kSplit is false.
template <int r, bool kSplit, class Real>
Vec<Real> load_input(const Real* in, const Real* im, std::int64_t e) {
  if constexpr (kSplit) {
    return load_split(in + e, im + e);
  } else {
    return load(in + 2 * e);
  }
}

// Vector path over W groups at a time from g_begin, up to g_stop; returns the first group it
// did not do.
template <class Real, int r, bool kScale, bool kSplit>
int square_vector_groups(const Real* in, const Real* im, Real* out, int n, int g_begin, int g_stop,
                         bool inverse, Real scale) {
  using V = Vec<Real>;
  constexpr int W = kWidth<Real>;
  constexpr int R = r * r;
  // This is the count for the whole pass even when only a slice is run, since it is also the
  // distance between the inputs of one group.
  const int groups = n / R;
  const RootTable<Real, R>& roots = root_table<Real, R, 0>();
  const SmallDft<V, r> dft(inverse);
  const Real sigma = inverse ? Real(1) : Real(-1);
  const V vscale = bcast<V>(scale);
  int g = g_begin;
  // Only full vectors are done here. A range of 0 to 10 with W = 4 does groups 0 to 7 and returns
  // 8; a range shorter than W returns g_begin untouched.
  for (; g + W <= g_stop; g += W) {
    V v[r][r];  // v[r2][q1]
    for (int r2 = 0; r2 < r; ++r2) {
      V x[r];
      for (int r1 = 0; r1 < r; ++r1) {
        // Input r2 + r·r1 of group g lies that many strides of `groups` after g. For n = 50 and r
        // = 5 there are 2 groups, and group 1 with r2 = 2, r1 = 3 reads value 1 + 17·2 = 35.
        // Neighbouring groups are neighbours in memory, so one load fills all W lanes.
        x[r1] = load_input<r, kSplit>(in, im, g + static_cast<std::int64_t>(r2 + r * r1) * groups);
      }
      dft(x, v[r2]);
    }
    // Row 0 and column 0 have the twiddle 1 and are skipped: radix 25 multiplies 16 values, not
    // 25.
    for (int r2 = 1; r2 < r; ++r2) {
      for (int q1 = 1; q1 < r; ++q1) {
        // The largest k is (r − 1)², which is 36 of 49 for r = 7, so the table index needs no
        // reduction.
        const int k = r2 * q1;
        v[r2][q1] = cmul_dup(v[r2][q1], bcast<V>(roots.cos(k)), bcast<V>(sigma * roots.sin(k)));
      }
    }
    V y[R];
    for (int q1 = 0; q1 < r; ++q1) {
      V t[r], z[r];
      for (int r2 = 0; r2 < r; ++r2) t[r2] = v[r2][q1];
      dft(t, z);
      // The outer transform over r2 yields frequency q1 + r·q2, so y ends up in natural order: q1
      // = 2, q2 = 3 of radix 25 goes to 17. Scaling here touches each output once, and kScale
      // drops the multiplication at compile time.
      for (int q2 = 0; q2 < r; ++q2) y[q1 + r * q2] = kScale ? mul(z[q2], vscale) : z[q2];
    }
    // Radix 25 with two complex values per vector is the double case, and the next branch is its
    // float case. The casts are valid only for the matching Real, and the discarded branches are
    // never instantiated. Radix 9 and double radix 49 store directly.
    if constexpr (R == 25 && W == 2) {
      radix25_store_pair_f64(reinterpret_cast<const double*>(y), reinterpret_cast<c128*>(out), g);
    } else if constexpr (R == 25) {
      radix25_store_quad_f32(reinterpret_cast<const float*>(y), reinterpret_cast<c64*>(out), g);
    } else if constexpr (R == 49 && W == 4) {
      radix49_store_quad_f32(reinterpret_cast<const float*>(y), reinterpret_cast<c64*>(out), g);
    } else {
      store_group_block<R>(out, y, g);
    }
  }
  return g;
}

// Scalar routine: groups [g_begin, g_stop) of the pass's `groups` with direct r-point sums.
template <class Real, int r, bool kSplit>
void square_scalar_groups(const Real* in, const Real* im, Real* out, int groups, int g_begin,
                          int g_stop, Real sign, Real scale, bool apply_scale) {
  constexpr int R = r * r;
  const RootTable<Real, r>& small = root_table<Real, r, 1>();
  const RootTable<Real, R>& roots = root_table<Real, R, 1>();
  // Direct sum of r² products. u and y must be distinct arrays, as each output reads all of u
  // again.
  auto dft = [&](const Cx<Real>* u, Cx<Real>* y) {
    for (int q = 0; q < r; ++q) {
      Cx<Real> acc{0, 0};
      for (int t = 0; t < r; ++t) {
        // Here t·q can pass the table's end, so it is reduced: t = 4, q = 3 with r = 5 gives 12
        // mod 5 = 2.
        const int k = (t * q) % r;
        acc = add(acc, cmul_dup(u[t], small.cos(k), sign * small.sin(k)));
      }
      y[q] = acc;
    }
  };
  // A group's outputs land where later groups may still have inputs to read, so out must not
  // overlap the input. An empty range does nothing.
  for (int g = g_begin; g < g_stop; ++g) {
    Cx<Real> v[r][r];
    for (int r2 = 0; r2 < r; ++r2) {
      Cx<Real> x[r];
      for (int r1 = 0; r1 < r; ++r1) {
        // The index is 64 bits wide because it is doubled to count reals, which could overflow an
        // int for long rows.
        const std::int64_t e = g + static_cast<std::int64_t>(r2 + r * r1) * groups;
        // Only the chosen side is evaluated, so a null im is not read for interleaved input.
        x[r1] = kSplit ? Cx<Real>{in[e], im[e]} : load_cx(in + 2 * e);
      }
      dft(x, v[r2]);
    }
    for (int r2 = 1; r2 < r; ++r2) {
      for (int q1 = 1; q1 < r; ++q1) {
        const int k = r2 * q1;
        v[r2][q1] = cmul_dup(v[r2][q1], roots.cos(k), sign * roots.sin(k));
      }
    }
    for (int q1 = 0; q1 < r; ++q1) {
      Cx<Real> t[r], z[r];
      for (int r2 = 0; r2 < r; ++r2) t[r2] = v[r2][q1];
      dft(t, z);
      for (int q2 = 0; q2 < r; ++q2) {
        // Each group owns R consecutive outputs, so slices with disjoint groups write disjoint
        // memory. Group 2 of radix 25 with q1 = 1, q2 = 3 writes complex value 50 + 16 = 66, which
        // starts at real 132.
        store_cx(out + 2 * (static_cast<std::int64_t>(g) * R + q1 + r * q2),
                 apply_scale ? mul(z[q2], scale) : z[q2]);
      }
    }
  }
}

// The groups of `slice` (null: the whole pass).
template <class Real, int r, bool kSplit>
void square_first_pass(const Real* in, const Real* im, Real* out, int n, bool inverse, Real scale,
                       const StepSlice* slice) {
  // n must be a multiple of r²; the division would otherwise drop the remainder.
  const int groups = n / (r * r);
  const StepSlice range = slice_or_whole(slice, groups, 1);
  const int b = range.group_begin, e = range.group_end;
  const bool apply_scale = scale != Real(1);
  // The vector path covers b up to `done` and the scalar routine continues from there to e, so no
  // group is missed or done twice. With n = 25 there is a single group, `done` equals b, and the
  // scalar routine does it all.
  const int done =
      apply_scale
          ? square_vector_groups<Real, r, true, kSplit>(in, im, out, n, b, e, inverse, scale)
          : square_vector_groups<Real, r, false, kSplit>(in, im, out, n, b, e, inverse, scale);
  square_scalar_groups<Real, r, kSplit>(in, im, out, groups, done, e, inverse ? Real(1) : Real(-1),
                                        scale, apply_scale);
}

// Staged vectors of W groups -> contiguous outputs of each group.
template <int R, class Real>
void store_staged(const Real* staged, Real* out, int g) {
  Vec<Real> y[R];
  // The step of 8 reals is one vector of four complex floats, so this layout fits float only; the
  // double version below steps by 4.
  for (int q = 0; q < R; ++q) y[q] = load(staged + 8 * q);
  store_group_block<R>(out, y, g);
}

}  // namespace

template <class Real>
void radix9_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                       Real scale, const StepSlice* slice) {
  square_first_pass<Real, 3, false>(reinterpret_cast<const Real*>(in), nullptr,
                                    reinterpret_cast<Real*>(out), n, inverse, scale, slice);
}
template <class Real>
void radix25_first_pass(const Real* in, std::complex<Real>* out, int n, bool inverse, Real scale,
                        const Real* im, const StepSlice* slice) {
  Real* dst = reinterpret_cast<Real*>(out);
  // A non-null im means that `in` holds just the n real parts; with a null im it holds 2n
  // interleaved reals. The output is interleaved either way.
  if (im != nullptr) {
    square_first_pass<Real, 5, true>(in, im, dst, n, inverse, scale, slice);
  } else {
    square_first_pass<Real, 5, false>(in, nullptr, dst, n, inverse, scale, slice);
  }
}
template <class Real>
void radix49_first_pass(const std::complex<Real>* in, std::complex<Real>* out, int n, bool inverse,
                        Real scale, const StepSlice* slice) {
  square_first_pass<Real, 7, false>(reinterpret_cast<const Real*>(in), nullptr,
                                    reinterpret_cast<Real*>(out), n, inverse, scale, slice);
}

template <class Real>
void radix9_groups_scalar(const std::complex<Real>* in, std::complex<Real>* out, int g_end,
                          int g_begin, Real sign, Real scale, bool apply_scale) {
  // g_end is passed twice, as the end of the range and as the input stride. It must therefore be
  // the pass's full group count, and only g_begin can narrow the range. Note that g_end comes
  // before g_begin in the parameters.
  square_scalar_groups<Real, 3, false>(reinterpret_cast<const Real*>(in), nullptr,
                                       reinterpret_cast<Real*>(out), g_end, g_begin, g_end, sign,
                                       scale, apply_scale);
}
template <class Real>
void radix25_groups_scalar(const Real* in, std::complex<Real>* out, int g_end, int g_begin,
                           Real sign, Real scale, bool apply_scale, const Real* im) {
  Real* dst = reinterpret_cast<Real*>(out);
  // As in the first pass, a non-null im selects split input; g_end is again both the stride and
  // the end.
  if (im != nullptr) {
    square_scalar_groups<Real, 5, true>(in, im, dst, g_end, g_begin, g_end, sign, scale,
                                        apply_scale);
  } else {
    square_scalar_groups<Real, 5, false>(in, im, dst, g_end, g_begin, g_end, sign, scale,
                                         apply_scale);
  }
}
template <class Real>
void radix49_groups_scalar(const std::complex<Real>* in, std::complex<Real>* out, int g_end,
                           int g_begin, Real sign, Real scale, bool apply_scale) {
  square_scalar_groups<Real, 7, false>(reinterpret_cast<const Real*>(in), nullptr,
                                       reinterpret_cast<Real*>(out), g_end, g_begin, g_end, sign,
                                       scale, apply_scale);
}

// `staged` holds 25 vectors in output order, each with the same output of groups g and g + 1 as
// four doubles.
void radix25_store_pair_f64(const double* staged, c128* out, int g) {
  __m256d y[25];
  for (int q = 0; q < 25; ++q) y[q] = load(staged + 4 * q);
  store_group_block<25>(reinterpret_cast<double*>(out), y, g);
}
void radix25_store_quad_f32(const float* staged, c64* out, int g) {
  store_staged<25>(staged, reinterpret_cast<float*>(out), g);
}
// Takes 49 vectors of four complex floats, 392 floats in all, and writes groups g to g + 3.
void radix49_store_quad_f32(const float* staged, c64* out, int g) {
  store_staged<49>(staged, reinterpret_cast<float*>(out), g);
}

// The template bodies live in this source file, so callers elsewhere can link only against the
// double and float forms instantiated here.
template void radix25_first_pass<double>(const double* in, c128* out, int n, bool inverse,
                                         double scale, const double* im, const StepSlice*);
template void radix25_first_pass<float>(const float* in, c64* out, int n, bool inverse, float scale,
                                        const float* im, const StepSlice*);
template void radix25_groups_scalar<double>(const double* in, c128* out, int g_end, int g_begin,
                                            double sign, double scale, bool apply_scale,
                                            const double* im);
template void radix25_groups_scalar<float>(const float* in, c64* out, int g_end, int g_begin,
                                           float sign, float scale, bool apply_scale,
                                           const float* im);
template void radix49_first_pass<double>(const c128* in, c128* out, int n, bool inverse,
                                         double scale, const StepSlice*);
template void radix49_first_pass<float>(const c64* in, c64* out, int n, bool inverse, float scale,
                                        const StepSlice*);
template void radix49_groups_scalar<double>(const c128* in, c128* out, int g_end, int g_begin,
                                            double sign, double scale, bool apply_scale);
template void radix49_groups_scalar<float>(const c64* in, c64* out, int g_end, int g_begin,
                                           float sign, float scale, bool apply_scale);
template void radix9_first_pass<double>(const c128* in, c128* out, int n, bool inverse,
                                        double scale, const StepSlice*);
template void radix9_first_pass<float>(const c64* in, c64* out, int n, bool inverse, float scale,
                                       const StepSlice*);
template void radix9_groups_scalar<double>(const c128* in, c128* out, int g_end, int g_begin,
                                           double sign, double scale, bool apply_scale);
template void radix9_groups_scalar<float>(const c64* in, c64* out, int g_end, int g_begin,
                                          float sign, float scale, bool apply_scale);

}  // namespace wispen
