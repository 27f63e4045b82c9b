// Each kernel of the planned transform called directly, against the step formula evaluated in
// long double, at the group counts and spans where its vector part hands over to the scalar
// remainder (both precisions, both directions, arbitrary non-unit twiddles). Buffers are sized
// exactly, so the sanitizer build also catches any access past the row.
#include "engine/fft/planned/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <type_traits>
#include <vector>

#include "engine/fft_reference.h"

namespace wispen {
namespace {

using testing::LComplex;
using testing::random_row;
using testing::to_precision;

template <class Real>
using Row = std::vector<std::complex<Real>>;

// Long double literal, so the reference sums below are limited by long double rounding, well under
// the rounding of the double and float kernels they judge.
constexpr long double kTwoPi = 6.28318530717958647692528676655900577L;

// Returns exp(sigma·2πi·k/order), with sigma -1 for the forward direction and +1 for the inverse
// one. For example, root(-1, 1, 4) is -i up to rounding. Callers pass k as an unreduced product
// such as r·q, which the period of the exponential allows.
LComplex root(long double sigma, long double k, long double order) {
  return std::polar(1.0L, sigma * kTwoPi * k / order);
}

// One Stockham step of radix p at span m with twiddles w(r, j) (r >= 1).
std::vector<LComplex> reference_step(const std::vector<LComplex>& in, int p, int m, bool inverse,
                                     const std::function<LComplex(int, int)>& w) {
  // Group g, column j reads its p legs n/p apart and writes its p outputs m apart. With n = 12, p
  // = 3, m = 2, the column g = 1, j = 0 reads in[2], in[6], in[10] and writes out[6], out[8],
  // out[10]. The result is a separate row, so calls can be nested to form the reference of a fused
  // stage.
  const int n = static_cast<int>(in.size());
  const long double sigma = inverse ? 1 : -1;
  std::vector<LComplex> out(n);
  for (int g = 0; g < n / (p * m); ++g) {
    for (int j = 0; j < m; ++j) {
      for (int q = 0; q < p; ++q) {
        LComplex acc = 0;
        for (int r = 0; r < p; ++r) {
          LComplex t = in[g * m + j + r * (n / p)];
          // Leg 0 carries no twiddle and the tables hold no row for it: Twiddles would compute a
          // negative index for r = 0.
          if (r > 0) t *= w(r, j);
          acc += t * root(sigma, static_cast<long double>(r) * q, p);
        }
        out[g * p * m + q * m + j] = acc;
      }
    }
  }
  return out;
}

// Random non-unit twiddles of a stage (p - 1 rows of span values) in both plan layouts.
struct Twiddles {
  std::vector<LComplex> value;  // value[(r - 1)·span + j]
  // Length of one row of value, that is the columns of the stage. dup() divides by it to recover
  // the row count p - 1, so it must not be zero.
  int span;
  LComplex operator()(int r, int j) const { return value[(r - 1) * span + j]; }
  // Duplicated layout: for each leg, 2·span reals with every real part written twice, then 2·span
  // reals with every imaginary part written twice. With span 2, leg 1 has its real parts at
  // t[0..3] and its imaginary parts at t[4..7], and leg 2 starts at t[8]. Each complex value
  // therefore takes four reals.
  template <class Real>
  std::vector<Real> dup() const {
    std::vector<Real> t(4 * value.size());
    const int p1 = static_cast<int>(value.size()) / span;
    for (int r = 0; r < p1; ++r) {
      for (int j = 0; j < span; ++j) {
        const LComplex v = value[r * span + j];
        t[2 * (2 * r * span + j)] = t[2 * (2 * r * span + j) + 1] = static_cast<Real>(v.real());
        t[2 * (2 * r * span + span + j)] = t[2 * (2 * r * span + span + j) + 1] =
            static_cast<Real>(v.imag());
      }
    }
    return t;
  }
  // Interleaved layout: real part, then imaginary part, in the order of value. It takes two reals
  // per twiddle where dup() takes four, and a kernel must be given the layout it reads.
  template <class Real>
  std::vector<Real> cplx() const {
    std::vector<Real> t(2 * value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      t[2 * i] = static_cast<Real>(value[i].real());
      t[2 * i + 1] = static_cast<Real>(value[i].imag());
    }
    return t;
  }
};

// Fills the p - 1 rows for legs 1 to p - 1. The factors are not roots of unity, so a kernel cannot
// pass by relying on unit magnitude or on a symmetry between the rows.
Twiddles random_twiddles(int p, int span, std::uint32_t seed) {
  Twiddles t{random_row((p - 1) * span, seed), span};
  return t;
}

template <class Real>
double error_of(const Row<Real>& ours, const std::vector<LComplex>& ref) {
  return testing::relative_error(ours.data(), ref);
}

// Bound for one kernel call, about 45 machine epsilons in double and 17 in float. It is a relative
// error against the long double reference, so it also has to absorb the rounding of the inputs and
// twiddles to Real.
template <class Real>
constexpr double kernel_tolerance() {
  return sizeof(Real) == 8 ? 1e-14 : 2e-6;
}

// ---- first passes ------------------------------------------------------------------------

// out[g·R + q] = Σ_e in[g + e·G]·exp(σ·2πi·e·q/R), G = n/R.
std::vector<LComplex> reference_first_pass(const std::vector<LComplex>& in, int R, bool inverse,
                                           const std::vector<double>* lanes = nullptr) {
  // The R inputs of group g lie G = n/R apart and its outputs are adjacent. With n = 12 and R = 3,
  // group 1 reads in[1], in[5], in[9] and writes out[3], out[4], out[5].
  const int n = static_cast<int>(in.size()), groups = n / R;
  const long double sigma = inverse ? 1 : -1;
  std::vector<LComplex> out(n);
  for (int g = 0; g < groups; ++g) {
    for (int q = 0; q < R; ++q) {
      LComplex acc = 0;
      for (int e = 0; e < R; ++e) {
        LComplex x = in[g + e * groups];
        // The premultiplier scales the real and the imaginary part by separate factors, which is
        // not a complex product. It is indexed by input position k, before the values are gathered
        // into groups. A null pointer leaves the input as it is.
        if (lanes) {
          const int k = g + e * groups;
          x = {x.real() * (*lanes)[2 * k], x.imag() * (*lanes)[2 * k + 1]};
        }
        acc += x * root(sigma, static_cast<long double>(e) * q, R);
      }
      out[g * R + q] = acc;
    }
  }
  return out;
}

template <class Real>
using FirstPass = void (*)(const std::complex<Real>*, std::complex<Real>*, int, bool, Real);

template <class Real>
void check_first_pass(FirstPass<Real> kernel, int R) {
  // One to nine groups cover every remainder modulo a vector of two or four complex values,
  // including counts too small to fill a single vector.
  for (int groups = 1; groups <= 9; ++groups) {
    const int n = R * groups;
    const auto x = random_row(n, 100 + n);
    for (bool inverse : {false, true}) {
      Row<Real> out(n);
      kernel(to_precision<Real>(x).data(), out.data(), n, inverse, Real(1));
      EXPECT_LE(error_of(out, reference_first_pass(x, R, inverse)), kernel_tolerance<Real>())
          << "radix " << R << " groups " << groups << " inverse " << inverse;
      // Halving is exact in binary floating point at these magnitudes, so the scaled run must
      // equal half of the unscaled one exactly. A tolerance here would hide a scale applied to
      // only some of the outputs by a small wrong factor, or rounding that differs between the two
      // forms.
      Row<Real> scaled(n);
      kernel(to_precision<Real>(x).data(), scaled.data(), n, inverse, Real(0.5));
      for (int k = 0; k < n; ++k) ASSERT_EQ(scaled[k], out[k] * Real(0.5)) << R << " " << k;
    }
  }
}

// Each row pairs a radix with its double and float kernels, so check_first_pass builds the
// reference for the same radix that the kernel computes.
TEST(FftKernels, OddAndSquareFirstPasses) {
  const struct {
    int R;
    FirstPass<double> f64;
    FirstPass<float> f32;
  } kernels[] = {
      {3, radix3_first_pass_f64, radix3_first_pass_f32},
      {5, radix5_first_pass_f64, radix5_first_pass_f32},
      {7, radix7_first_pass_f64, radix7_first_pass_f32},
      {11, radix11_first_pass_f64, radix11_first_pass_f32},
      {13, radix13_first_pass_f64, radix13_first_pass_f32},
      {9, radix9_first_pass_f64, radix9_first_pass_f32},
      {49, radix49_first_pass_f64, radix49_first_pass_f32},
      {25,
       [](const c128* in, c128* out, int n, bool inv, double s) {
         // The radix-25 kernels take a pointer to reals and a further pointer for a separate
         // imaginary row, so they do not fit FirstPass directly. The captureless lambda converts
         // to that function pointer type and passes null, which selects interleaved input.
         radix25_first_pass_f64(reinterpret_cast<const double*>(in), out, n, inv, s, nullptr);
       },
       [](const c64* in, c64* out, int n, bool inv, float s) {
         radix25_first_pass_f32(reinterpret_cast<const float*>(in), out, n, inv, s, nullptr);
       }}};
  for (const auto& k : kernels) {
    check_first_pass<double>(k.f64, k.R);
    check_first_pass<float>(k.f32, k.R);
  }
}

// Feeds the same numbers once as separate real and imaginary rows and once interleaved. The kernel
// tells the forms apart by its last argument: a pointer to the imaginary parts, or null when the
// first pointer already holds both.
template <class Real, class Kernel>
void check_split_radix25(Kernel kernel) {
  for (int groups : {1, 2, 3, 4, 5, 25}) {
    const int n = 25 * groups;
    const auto x = random_row(n, 7 + n);
    std::vector<Real> re(n), im(n);
    for (int k = 0; k < n; ++k) {
      re[k] = static_cast<Real>(x[k].real());
      im[k] = static_cast<Real>(x[k].imag());
    }
    const Row<Real> interleaved = to_precision<Real>(x);
    Row<Real> split_out(n), joined_out(n);
    kernel(re.data(), split_out.data(), n, false, Real(1), im.data());
    kernel(reinterpret_cast<const Real*>(interleaved.data()), joined_out.data(), n, false, Real(1),
           nullptr);
    // The comparison is exact because only the way of loading differs; the arithmetic after the
    // load must be the same in both forms.
    EXPECT_EQ(split_out, joined_out) << groups;
  }
}

TEST(FftKernels, Radix25SplitInputEqualsInterleaved) {
  check_split_radix25<double>(radix25_first_pass_f64);
  check_split_radix25<float>(radix25_first_pass_f32);
}

TEST(FftKernels, ScalarGroupRoutineWithEmptyRangeWritesNothing) {
  // The buffers hold a single radix-9 group and the output is prefilled. Had the group been
  // processed, nine equal inputs of 1+2i would give 9+18i followed by zeros, which cannot be
  // mistaken for the prefilled -3+4i.
  Row<double> in(9, {1, 2}), out(9, {-3, 4});
  radix9_groups_scalar_f64(in.data(), out.data(), 1, 1, -1.0, 1.0, false);
  EXPECT_EQ(out, Row<double>(9, {-3, 4}));
}

// Power-of-two first passes with the per-lane premultiplier; radix 4, 8, 16 and 64 at every
// group count (scalar groups included), radix 32 at whole vectors of groups.
template <class Real>
void check_pow2_first_passes() {
  // Complex values that fit in 256 bits: two of 16 bytes in double, four of 8 bytes in float.
  constexpr int W = sizeof(Real) == 8 ? 2 : 4;
  for (bool inverse : {false, true}) {
    const RotationMask mask =
        sizeof(Real) == 8 ? rotation_mask_f64(inverse) : rotation_mask_f32(inverse);
    const long double sigma = inverse ? 1 : -1;
    for (int R : {2, 4, 8, 16, 32, 64}) {
      for (int groups = 1; groups <= 9; ++groups) {
        // The radix-32 pass has no scalar groups to fall back on here, so it is called only at
        // multiples of W: 2, 4, 6 and 8 groups in double, 4 and 8 in float.
        if (R == 32 && groups % W != 0) continue;
        const int n = R * groups;
        const auto x = random_row(n, 5 * n + R);
        const auto w = random_row(n, 9 * n);
        // The reference reads the factors in double and the kernel reads them rounded to Real. In
        // float the two differ by that rounding, which the tolerance covers.
        std::vector<double> lanes(2 * n);
        for (int k = 0; k < n; ++k) {
          lanes[2 * k] = static_cast<double>(w[k].real());
          lanes[2 * k + 1] = static_cast<double>(w[k].imag());
        }
        const std::vector<Real> lanes_r(lanes.begin(), lanes.end());
        // Stage-1 twiddles of the fused passes: exp(σ·2πi·j·k/R), span R/4 (for the 64-point
        // pass, stage 1 has span 4 and stage 2 span 16).
        auto stage_twiddles = [&](int span) {
          // These are true roots, unlike the random twiddles of the stage tests, because the fused
          // pass is compared with one plain DFT of size R. Rows are pushed by leg j and then
          // column k, the order dup() expects. At span 4, leg 1 holds exp(σ·2πi·k/16) for k = 0 to
          // 3.
          Twiddles t{{}, span};
          for (int j = 1; j < 4; ++j)
            for (int k = 0; k < span; ++k) t.value.push_back(root(sigma, j * k, 4 * span));
          return t.dup<Real>();
        };
        // The span is 4 for radix 16 and 64, and 8 for radix 32. The lower limit of 1 matters for
        // radix 2, where R / 4 is 0 and dup() would divide by zero; the radix 2, 4 and 8 passes do
        // not take the table at all.
        const std::vector<Real> tw = stage_twiddles(R == 64 ? 4 : std::max(1, R / 4));
        const std::vector<Real> tw2 = stage_twiddles(16);
        const auto in = to_precision<Real>(x);
        Row<Real> out(n);
        const auto* pin = in.data();
        auto* pout = out.data();
        const Real* lp = lanes_r.data();
        // The branch has to be chosen at compile time: the _f64 and _f32 kernels accept pointers
        // of one precision only, so the other branch would not compile for this Real.
        if constexpr (sizeof(Real) == 8) {
          // A radix-2 butterfly is a sum and a difference, the same in both directions, so this
          // pass needs neither the mask nor the direction.
          if (R == 2) radix2_first_pass_f64(pin, pout, n);
          if (R == 4) radix4_first_pass_f64(pin, pout, n, &mask, inverse, lp, nullptr);
          if (R == 8) radix8_first_pass_f64(pin, pout, n, &mask, inverse, lp, nullptr);
          if (R == 16)
            radix16_first_pass_f64(pin, pout, n, tw.data(), &mask, inverse, 1.0, lp, nullptr);
          if (R == 32)
            radix32_first_pass_f64(pin, pout, n, tw.data(), &mask, inverse, 1.0, lp, nullptr);
          // No direction flag is passed here: the direction reaches this pass through the mask and
          // through the sign of the roots in tw and tw2, which must therefore agree.
          if (R == 64)
            radix64_first_pass_f64(pin, pout, n, tw.data(), tw2.data(), &mask, 1.0, lp, nullptr);
        } else {
          if (R == 2) radix2_first_pass_f32(pin, pout, n);
          if (R == 4) radix4_first_pass_f32(pin, pout, n, &mask, inverse, lp, nullptr);
          if (R == 8) radix8_first_pass_f32(pin, pout, n, &mask, inverse, lp, nullptr);
          if (R == 16)
            radix16_first_pass_f32(pin, pout, n, tw.data(), &mask, inverse, 1.0f, lp, nullptr);
          if (R == 32)
            radix32_first_pass_f32(pin, pout, n, tw.data(), &mask, inverse, 1.0f, lp, nullptr);
          if (R == 64)
            radix64_first_pass_f32(pin, pout, n, tw.data(), tw2.data(), &mask, 1.0f, lp, nullptr);
        }
        // The radix-2 pass takes no premultiplier.
        EXPECT_LE(error_of(out, reference_first_pass(x, R, inverse, R == 2 ? nullptr : &lanes)),
                  kernel_tolerance<Real>())
            << "radix " << R << " groups " << groups << " inverse " << inverse;
      }
    }
  }
}

TEST(FftKernels, PowerOfTwoFirstPasses) {
  check_pow2_first_passes<double>();
  check_pow2_first_passes<float>();
}

// The 16- and 64-point first passes reading their streams a cache line at a time (two group
// blocks at once) give the bits of the plain passes: every premultiplier form, both directions,
// scaled, over group counts that leave a single block and scalar groups after the pairs, and
// over a slice that starts at an odd block.
template <class Real>
void check_whole_line_first_passes() {
  constexpr int W = sizeof(Real) == 8 ? 2 : 4;
  // Stage-1 twiddles at span 4 (48 reals) and stage-2 twiddles at span 16 (192 reals), random.
  const auto tw_row = to_precision<Real>(random_row(120, 21));
  // The 120 random complex values are read as 240 reals: 3 legs × 4 columns × 4 reals = 48 for
  // stage 1, then 3 × 16 × 4 = 192 for stage 2. Random values are enough because the two runs are
  // compared with each other and not with a DFT.
  const Real* tw1 = reinterpret_cast<const Real*>(tw_row.data());
  const Real* tw2 = tw1 + 48;
  for (int R : {16, 64}) {
    // In double these are 4, 6, 9, 11 and 21 groups, in float 8, 12, 17, 22 and 39. For instance
    // 3·W is one pair of blocks and a single block, while 4·W + 1 is two pairs and one scalar
    // group.
    for (int groups : {2 * W, 3 * W, 4 * W + 1, 5 * W + W / 2, 9 * W + 3}) {
      const int n = R * groups;
      const auto x = to_precision<Real>(random_row(n, 3 * n + R));
      // 2·n complex values give 4·n reals: the first 2·n serve as the real factors or per-lane
      // factors, the second 2·n as the imaginary factors of mode 2. The parts are not duplicated
      // as a real complex factor would be, which does not matter when both runs read the same
      // table.
      const auto factors = to_precision<Real>(random_row(2 * n, 7 * n));
      const Real* lanes = reinterpret_cast<const Real*>(factors.data());
      for (int mode = 0; mode < 3; ++mode) {
        const Real* re = mode == 0 ? nullptr : lanes;
        const Real* im = mode == 2 ? lanes + 2 * n : nullptr;
        for (bool inverse : {false, true}) {
          const RotationMask mask =
              sizeof(Real) == 8 ? rotation_mask_f64(inverse) : rotation_mask_f32(inverse);
          const Real scale = inverse ? static_cast<Real>(1.0 / n) : Real(1);
          // The second slice starts at group W, one block in, so the pairs of blocks no longer
          // line up with the start of the row.
          for (const StepSlice slice : {StepSlice{0, groups, 0, 1}, StepSlice{W, groups, 0, 1}}) {
            // Both rows start from the same value. Groups before the slice should keep it, so
            // comparing the full rows also reveals a write outside the slice that only one of the
            // two forms makes.
            Row<Real> plain(n, {-7, 7}), lines(n, {-7, 7});
            for (bool whole : {false, true}) {
              auto* out = whole ? lines.data() : plain.data();
              if (R == 16) {
                radix16_first_pass<Real>(x.data(), out, n, tw1, &mask, inverse, scale, re, im,
                                         &slice, whole);
              } else {
                radix64_first_pass<Real>(x.data(), out, n, tw1, tw2, &mask, scale, re, im, &slice,
                                         whole);
              }
            }
            EXPECT_EQ(lines, plain)
                << "radix " << R << " groups " << groups << " premultiplier " << mode << " inverse "
                << inverse << " from group " << slice.group_begin;
          }
        }
      }
    }
  }
}

TEST(FftKernels, FirstPassesReadingWholeLinesGiveTheSameBits) {
  check_whole_line_first_passes<double>();
  check_whole_line_first_passes<float>();
}

// ---- twiddled stages ---------------------------------------------------------------------

template <class Real>
using OddStage = void (*)(const std::complex<Real>*, std::complex<Real>*, int, int, const Real*,
                          bool, Real);
// Arguments as the calls below pass them: input, output, n, radix p, span m, duplicated twiddles,
// the cosines and signed sines of the stage roots, the scale, and the first column to process.
// Starting at column 0 does the whole stage.
template <class Real>
using Columns = void (*)(const std::complex<Real>*, std::complex<Real>*, int, int, int, const Real*,
                         const Real*, const Real*, Real, int);

// Stage roots as the plan stores them: cos(2πk/p) and σ·sin(2πk/p).
template <class Real>
void stage_roots(int p, bool inverse, std::vector<Real>& c, std::vector<Real>& s) {
  // Appends p entries to each vector, so the caller must pass them empty. Only the sines depend on
  // the direction: for p = 3 and k = 1 the forward pair is about (-0.5, -0.866) and the inverse
  // pair (-0.5, 0.866).
  for (int k = 0; k < p; ++k) {
    c.push_back(static_cast<Real>(std::cos(kTwoPi * k / p)));
    s.push_back(static_cast<Real>((inverse ? 1 : -1) * std::sin(kTwoPi * k / p)));
  }
}

// A single stage kernel, remainder columns included, over spans 1..9 and one or two groups.
template <class Real>
void check_odd_stage(OddStage<Real> kernel, int p) {
  // The twiddles are arbitrary and stay the same for both directions; only the roots inside the
  // butterfly change sign. The reference receives the same flag and the same table, so a kernel
  // that conjugated the twiddles by itself would fail.
  for (int m = 1; m <= 9; ++m) {
    for (int groups : {1, 2}) {
      const int n = p * m * groups;
      const auto x = random_row(n, 31 * n + m);
      const Twiddles tw = random_twiddles(p, m, 17 * n);
      const auto dup = tw.dup<Real>();
      for (bool inverse : {false, true}) {
        // Prefilled with a nonzero value, so that an output the kernel forgets, such as a
        // remainder column, shows as an error instead of passing for a small result.
        Row<Real> out(n, std::complex<Real>(9, 9));
        kernel(to_precision<Real>(x).data(), out.data(), n, m, dup.data(), inverse, Real(1));
        EXPECT_LE(error_of(out, reference_step(x, p, m, inverse, tw)), kernel_tolerance<Real>())
            << "radix " << p << " m " << m << " groups " << groups << " inverse " << inverse;
      }
    }
  }
}

TEST(FftKernels, OddStagesWithRemainderColumns) {
  const struct {
    int p;
    OddStage<double> f64;
    OddStage<float> f32;
  } kernels[] = {{3, radix3_stage_f64, radix3_stage_f32},
                 {5, radix5_stage_f64, radix5_stage_f32},
                 {7, radix7_stage_f64, radix7_stage_f32},
                 {11, radix11_stage_f64, radix11_stage_f32},
                 {13, radix13_stage_f64, radix13_stage_f32}};
  for (const auto& k : kernels) {
    check_odd_stage<double>(k.f64, k.p);
    check_odd_stage<float>(k.f32, k.p);
  }
}

// Starts the column routine at column 0, so it computes the full stage alone, without a vector
// kernel before it. Radices 2 to 16 include composite ones, since the routine takes its roots from
// c and s and has no fixed butterfly.
template <class Real>
void check_remainder_kernel(Columns<Real> columns) {
  for (int p = 2; p <= 16; ++p) {
    for (int m : {1, 3, 5}) {
      const int n = 2 * p * m;
      const auto x = random_row(n, 3 * n + p);
      const Twiddles tw = random_twiddles(p, m, 5 * n + p);
      const auto dup = tw.dup<Real>();
      for (bool inverse : {false, true}) {
        std::vector<Real> c, s;
        stage_roots(p, inverse, c, s);
        Row<Real> out(n);
        columns(to_precision<Real>(x).data(), out.data(), n, p, m, dup.data(), c.data(), s.data(),
                Real(1), 0);
        EXPECT_LE(error_of(out, reference_step(x, p, m, inverse, tw)), kernel_tolerance<Real>())
            << "p " << p << " m " << m;
      }
    }
  }
}

TEST(FftKernels, RemainderKernelEveryRadix) {
  check_remainder_kernel<double>(dft_stage_columns_f64);
  check_remainder_kernel<float>(dft_stage_columns_f32);
}

template <class Real>
using PairedStage = void (*)(const std::complex<Real>*, std::complex<Real>*, int, int, const Real*,
                             const Real*, bool, Real);

// Checks a fused stage of radix p² against two successive steps of radix p. The second step works
// at span p·m, so its table is p times as wide: for p = 3 and m = 2, two rows of 2 twiddles and
// then two rows of 6.
template <class Real>
void check_paired_stage(PairedStage<Real> kernel, int p) {
  for (int m = 1; m <= 9; ++m) {
    for (int groups : {1, 2}) {
      const int n = p * p * m * groups;
      const auto x = random_row(n, 13 * n + m);
      const Twiddles tw_s = random_twiddles(p, m, 3 * n), tw_s1 = random_twiddles(p, p * m, 7 * n);
      const auto d0 = tw_s.dup<Real>(), d1 = tw_s1.dup<Real>();
      for (bool inverse : {false, true}) {
        Row<Real> out(n), scaled(n);
        kernel(to_precision<Real>(x).data(), out.data(), n, m, d0.data(), d1.data(), inverse,
               Real(1));
        const auto ref =
            reference_step(reference_step(x, p, m, inverse, tw_s), p, p * m, inverse, tw_s1);
        EXPECT_LE(error_of(out, ref), kernel_tolerance<Real>())
            << "radix " << p * p << " m " << m << " groups " << groups;
        // The fused stage must apply the scale once. If both inner steps applied it, the result
        // would be a quarter of the unscaled one instead of half.
        kernel(to_precision<Real>(x).data(), scaled.data(), n, m, d0.data(), d1.data(), inverse,
               Real(0.5));
        for (int k = 0; k < n; ++k) ASSERT_EQ(scaled[k], out[k] * Real(0.5));
      }
    }
  }
}

// Distinct odd pairs (radix p1 at span m, then p2 at span p1·m) at spans where the vector
// loop runs zero to four blocks and leaves zero or one scalar column, one and two groups.
template <class Real>
void check_distinct_pair(int p1, int p2) {
  // The order of the pair decides both tables: p1 has p1 - 1 rows of m twiddles, p2 has p2 - 1
  // rows of p1·m. For the pair 3, 5 at m = 2 that is 2 rows of 2 and 4 rows of 6; exchanging the
  // radices would need different tables.
  for (int m = 1; m <= 9; ++m) {
    for (int groups : {1, 2}) {
      const int n = p1 * p2 * m * groups;
      const auto x = random_row(n, 17 * n + m);
      const Twiddles tw_s = random_twiddles(p1, m, 5 * n),
                     tw_s1 = random_twiddles(p2, p1 * m, 9 * n);
      const auto d0 = tw_s.dup<Real>(), d1 = tw_s1.dup<Real>();
      for (bool inverse : {false, true}) {
        Row<Real> out(n), scaled(n);
        const auto in = to_precision<Real>(x);
        if constexpr (sizeof(Real) == 8) {
          odd_pair_stage_f64(in.data(), out.data(), n, m, p1, p2, d0.data(), d1.data(), inverse,
                             1.0);
          odd_pair_stage_f64(in.data(), scaled.data(), n, m, p1, p2, d0.data(), d1.data(), inverse,
                             0.5);
        } else {
          odd_pair_stage_f32(in.data(), out.data(), n, m, p1, p2, d0.data(), d1.data(), inverse,
                             1.0f);
          odd_pair_stage_f32(in.data(), scaled.data(), n, m, p1, p2, d0.data(), d1.data(), inverse,
                             0.5f);
        }
        const auto ref =
            reference_step(reference_step(x, p1, m, inverse, tw_s), p2, p1 * m, inverse, tw_s1);
        EXPECT_LE(error_of(out, ref), kernel_tolerance<Real>())
            << "radix " << p1 << "·" << p2 << " m " << m << " groups " << groups;
        for (int k = 0; k < n; ++k) ASSERT_EQ(scaled[k], out[k] * Real(0.5));
      }
    }
  }
}

TEST(FftKernels, DistinctOddPairStages) {
  const int pairs[][2] = {{3, 5}, {3, 7}, {5, 7}, {7, 11}};
  for (const auto& pr : pairs) {
    // Asserted before the kernels run, because the stage is only meant to be called for pairs this
    // predicate accepts. The predicate depends on order: 3, 5 is accepted and 5, 3 is refused.
    ASSERT_TRUE(odd_pair_fused(pr[0], pr[1]));
    check_distinct_pair<double>(pr[0], pr[1]);
    check_distinct_pair<float>(pr[0], pr[1]);
  }
  EXPECT_FALSE(odd_pair_fused(5, 3));
  EXPECT_FALSE(odd_pair_fused(11, 13));
}

// The second argument is the radix of one inner step, not of the kernel: check_paired_stage
// squares it, so 3 goes with the radix-9 stage, 5 with 25 and 7 with 49.
TEST(FftKernels, PairedOddStages) {
  check_paired_stage<double>(radix9_stage_f64, 3);
  check_paired_stage<float>(radix9_stage_f32, 3);
  check_paired_stage<double>(radix25_stage_f64, 5);
  check_paired_stage<float>(radix25_stage_f32, 5);
  check_paired_stage<double>(radix49_stage_f64, 7);
  check_paired_stage<float>(radix49_stage_f32, 7);
}

// Radix 2 (with the remainder kernel), radix 4, radix 8 and both radix-16 forms at spans where
// the column loop runs one, two or three vectors (and for radix 2 leaves a remainder).
template <class Real>
void check_pow2_stages() {
  constexpr int W = sizeof(Real) == 8 ? 2 : 4;
  for (bool inverse : {false, true}) {
    const RotationMask mask =
        sizeof(Real) == 8 ? rotation_mask_f64(inverse) : rotation_mask_f32(inverse);
    // Spans run to 7 in double and 13 in float, that is up to three full vectors of columns and
    // one column more.
    for (int m = 1; m <= 3 * W + 1; ++m) {
      for (int groups : {1, 3}) {
        // The radix 4, 8 and 16 stages are called only when the span is a whole number of vectors:
        // 2, 4 and 6 in double, 4, 8 and 12 in float. Other spans exercise radix 2 with its
        // remainder routine.
        const bool whole = m % W == 0;
        const auto x16 = random_row(16 * m * groups, 41 * m + groups);
        const auto x2 = random_row(2 * m * groups, 43 * m + groups);
        // The radix-16 stage is two radix-4 steps, at spans m and 4·m, hence the two tables t4 and
        // t4b. The radix-4 stage uses t4 alone.
        const Twiddles t2 = random_twiddles(2, m, m), t4 = random_twiddles(4, m, 2 * m),
                       t4b = random_twiddles(4, 4 * m, 3 * m);
        Row<Real> out2(x2.size());
        std::vector<Real> c, s;
        stage_roots(2, inverse, c, s);
        const auto t2c = t2.cplx<Real>(), t2d = t2.dup<Real>();
        const auto in2 = to_precision<Real>(x2);
        const int n2 = static_cast<int>(x2.size()), n16 = static_cast<int>(x16.size());
        const auto in16 = to_precision<Real>(x16);
        Row<Real> out4(n16 / 4 * 4), out16(n16), out16d(n16);
        // The radix 4 and radix 8 inputs are prefixes of the radix-16 input, with lengths that
        // give each stage the same span and group count.
        const auto x4 = std::vector<LComplex>(x16.begin(), x16.begin() + 4 * m * groups);
        const auto in4 = to_precision<Real>(x4);
        out4.resize(x4.size());
        const auto x8 = std::vector<LComplex>(x16.begin(), x16.begin() + 8 * m * groups);
        const auto in8 = to_precision<Real>(x8);
        const int n8 = static_cast<int>(x8.size());
        const Twiddles t8 = random_twiddles(8, m, 5 * m);
        const auto t8c = t8.cplx<Real>();
        Row<Real> out8(n8), out8s(n8);
        const auto t4c = t4.cplx<Real>(), t4d = t4.dup<Real>(), t4bc = t4b.cplx<Real>(),
                   t4bd = t4b.dup<Real>();
        if constexpr (sizeof(Real) == 8) {
          // The two calls together fill one output row: the vector stage does the columns up to
          // the last multiple of W and the column routine starts there. In double at m = 5 they do
          // columns 0 to 3 and column 4; at m = 1 the routine does everything. The first reads
          // interleaved twiddles, the second duplicated ones, so both tables must come from t2.
          radix2_stage_f64(in2.data(), out2.data(), n2, m, t2c.data(), 1.0);
          dft_stage_columns_f64(in2.data(), out2.data(), n2, 2, m, t2d.data(), c.data(), s.data(),
                                1.0, m - m % W);
          if (whole) {
            radix4_stage_f64(in4.data(), out4.data(), static_cast<int>(x4.size()), m, t4c.data(),
                             &mask, 1.0);
            radix8_stage_f64(in8.data(), out8.data(), n8, m, t8c.data(), &mask, 1.0);
            radix8_stage_f64(in8.data(), out8s.data(), n8, m, t8c.data(), &mask, 0.5);
            radix16_stage_f64(in16.data(), out16.data(), n16, m, t4c.data(), t4bc.data(), &mask,
                              1.0);
            radix16_stage_dup_f64(in16.data(), out16d.data(), n16, m, t4d.data(), t4bd.data(),
                                  &mask, 1.0);
          }
        } else {
          radix2_stage_f32(in2.data(), out2.data(), n2, m, t2c.data(), 1.0f);
          dft_stage_columns_f32(in2.data(), out2.data(), n2, 2, m, t2d.data(), c.data(), s.data(),
                                1.0f, m - m % W);
          if (whole) {
            radix4_stage_f32(in4.data(), out4.data(), static_cast<int>(x4.size()), m, t4c.data(),
                             &mask, 1.0f);
            radix8_stage_f32(in8.data(), out8.data(), n8, m, t8c.data(), &mask, 1.0f);
            radix8_stage_f32(in8.data(), out8s.data(), n8, m, t8c.data(), &mask, 0.5f);
            radix16_stage_f32(in16.data(), out16.data(), n16, m, t4c.data(), t4bc.data(), &mask,
                              1.0f);
            radix16_stage_dup_f32(in16.data(), out16d.data(), n16, m, t4d.data(), t4bd.data(),
                                  &mask, 1.0f);
          }
        }
        EXPECT_LE(error_of(out2, reference_step(x2, 2, m, inverse, t2)), kernel_tolerance<Real>())
            << "radix 2 m " << m;
        // At the other spans the radix 4, 8 and 16 outputs were never written, so there is nothing
        // to compare.
        if (!whole) continue;
        EXPECT_LE(error_of(out4, reference_step(x4, 4, m, inverse, t4)), kernel_tolerance<Real>())
            << "radix 4 m " << m;
        EXPECT_LE(error_of(out8, reference_step(x8, 8, m, inverse, t8)), kernel_tolerance<Real>())
            << "radix 8 m " << m;
        for (int k = 0; k < n8; ++k) ASSERT_EQ(out8s[k], out8[k] * Real(0.5)) << "radix 8 m " << m;
        const auto ref16 =
            reference_step(reference_step(x16, 4, m, inverse, t4), 4, 4 * m, inverse, t4b);
        EXPECT_LE(error_of(out16, ref16), kernel_tolerance<Real>()) << "radix 16 m " << m;
        // The two forms differ in the layout of their twiddles only, so they must agree exactly
        // and not just within the tolerance.
        EXPECT_EQ(out16d, out16) << "radix 16 (duplicated twiddles) m " << m;
      }
    }
  }
}

TEST(FftKernels, PowerOfTwoStages) {
  check_pow2_stages<double>();
  check_pow2_stages<float>();
}

// The tiled radix-16 stage at one, two and three tiles per group and at the span where the
// schedule starts to use it (m = 128), one and three groups, both directions: against the
// reference, identical to the untiled stage, and the scale applied exactly.
template <class Real>
void check_tiled_radix16() {
  // The tile width comes from the library, separately for each precision, so the spans below
  // remain whole multiples of it if it changes.
  const int tile = sizeof(Real) == 8 ? radix16_tile_columns_f64() : radix16_tile_columns_f32();
  for (bool inverse : {false, true}) {
    const RotationMask mask =
        sizeof(Real) == 8 ? rotation_mask_f64(inverse) : rotation_mask_f32(inverse);
    for (int m : {tile, 2 * tile, 3 * tile, 128}) {
      for (int groups : {1, 3}) {
        const int n = 16 * m * groups;
        const auto x = random_row(n, 61 * m + groups);
        const Twiddles t4 = random_twiddles(4, m, 5 * m), t4b = random_twiddles(4, 4 * m, 7 * m);
        const auto in = to_precision<Real>(x);
        const auto tc = t4.cplx<Real>(), tbc = t4b.cplx<Real>();
        Row<Real> tiled(n), plain(n), scaled(n);
        if constexpr (sizeof(Real) == 8) {
          radix16_stage_tiled_f64(in.data(), tiled.data(), n, m, tc.data(), tbc.data(), &mask, 1.0);
          radix16_stage_f64(in.data(), plain.data(), n, m, tc.data(), tbc.data(), &mask, 1.0);
          radix16_stage_tiled_f64(in.data(), scaled.data(), n, m, tc.data(), tbc.data(), &mask,
                                  0.5);
        } else {
          radix16_stage_tiled_f32(in.data(), tiled.data(), n, m, tc.data(), tbc.data(), &mask,
                                  1.0f);
          radix16_stage_f32(in.data(), plain.data(), n, m, tc.data(), tbc.data(), &mask, 1.0f);
          radix16_stage_tiled_f32(in.data(), scaled.data(), n, m, tc.data(), tbc.data(), &mask,
                                  0.5f);
        }
        // The reference is the same pair of radix-4 steps as for the untiled stage: tiling changes
        // the order in which columns are visited, not the result. The exact comparison with plain
        // then shows that the arithmetic is unchanged as well.
        const auto ref =
            reference_step(reference_step(x, 4, m, inverse, t4), 4, 4 * m, inverse, t4b);
        EXPECT_LE(error_of(tiled, ref), kernel_tolerance<Real>())
            << "m " << m << " groups " << groups;
        EXPECT_EQ(tiled, plain) << "m " << m << " groups " << groups;
        for (int k = 0; k < n; ++k) ASSERT_EQ(scaled[k], tiled[k] * Real(0.5));
      }
    }
  }
}

TEST(FftKernels, TiledRadix16Stage) {
  check_tiled_radix16<double>();
  check_tiled_radix16<float>();
}

// The whole short-length transforms against the long-double DFT, both directions, with the
// exact scale applied once; in stays unchanged, two-step lists leave their intermediate in
// scratch_a only, three-step ones use both rows. The written rows carry a few guard values
// past n (masked stores of a row's last partial vector are invisible to the sanitizer).
template <class Real>
void check_small_composite(int n, bool three_steps) {
  using C = std::complex<Real>;
  constexpr int kGuard = 4;
  const auto x = random_row(n, 53 * n);
  const auto in = to_precision<Real>(x);
  for (bool inverse : {false, true}) {
    const auto ref = testing::reference_dft(x, inverse);
    // Both parts are exactly representable in float and in double, and are unlikely as results, so
    // a cell that still compares equal was almost surely not written.
    const C sentinel(Real(1234.5), Real(-6789.25));
    const Row<Real> untouched(n + kGuard, sentinel);
    Row<Real> copy = in, out = untouched, a = untouched, b = untouched, half = untouched;
    auto reals = [](Row<Real>& row) { return reinterpret_cast<Real*>(row.data()); };
    // The kernel is looked up by length, direction and whether it applies a scale. The lookup
    // result is asserted before use because a null pointer would otherwise be called.
    const RowKernel<Real> unscaled = small_composite_row_kernel<Real>(n, inverse, false);
    const RowKernel<Real> scaled = small_composite_row_kernel<Real>(n, inverse, true);
    ASSERT_TRUE(unscaled != nullptr && scaled != nullptr) << n;
    unscaled(reals(copy), reals(out), reals(a), reals(b), Real(1));
    scaled(reals(copy), reals(half), reals(a), reals(b), Real(0.5));
    // The kernel takes a pointer to non-const reals, so the type does not protect the input;
    // comparing the copy with the original does.
    EXPECT_EQ(copy, in) << n;
    EXPECT_NE(a, untouched) << n;
    EXPECT_LE(testing::relative_error(out.data(), ref), testing::tolerance<Real>())
        << "n " << n << " inverse " << inverse;
    for (int k = 0; k < n; ++k) ASSERT_EQ(half[k], out[k] * Real(0.5)) << n << " " << k;
    // Checked after the scaled call, which must not touch b either.
    EXPECT_EQ(b == untouched, !three_steps) << n;
    // The last kGuard values of each written row must still hold the sentinel. The rows a and b
    // are shared by both calls, so this one check after them covers the unscaled and the scaled
    // kernel.
    for (const Row<Real>* row : {&out, &a, &b, &half}) {
      EXPECT_TRUE(std::equal(row->begin() + n, row->end(), untouched.begin() + n)) << n;
    }
  }
}

TEST(FftKernels, SmallCompositeTransforms) {
  struct Case {
    int n;
    // Whether the transform needs a second scratch row, given per precision because the step lists
    // differ: length 24 takes two steps in double and three in float, length 30 the other way
    // round.
    bool three_steps_f64, three_steps_f32;
  };
  constexpr Case kCases[] = {{24, false, true},   {30, true, false},  {32, false, true},
                             {60, false, true},   {64, false, false}, {120, false, false},
                             {128, false, false}, {256, false, true}, {512, true, true},
                             {1024, false, true}};
  for (const Case& c : kCases) {
    if (c.n != 1024) {  // double 1024 keeps the general schedule
      ASSERT_TRUE(small_composite_length_f64(c.n)) << c.n;
      check_small_composite<double>(c.n, c.three_steps_f64);
    }
    ASSERT_TRUE(small_composite_length_f32(c.n)) << c.n;
    check_small_composite<float>(c.n, c.three_steps_f32);
  }
  // Lengths without a short kernel, on both sides of the table and between its entries: 16 lies
  // below the smallest, 48 between 32 and 60, and 2048 above the largest.
  for (int n : {16, 48, 2048}) {
    EXPECT_FALSE(small_composite_length_f64(n)) << n;
    EXPECT_FALSE(small_composite_length_f32(n)) << n;
  }
  EXPECT_FALSE(small_composite_length_f64(1024));
}

}  // namespace
}  // namespace wispen
