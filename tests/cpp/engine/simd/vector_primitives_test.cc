// Vector primitives: the documented rounding orders reproduced by scalar emulation, the exact
// logarithm points, and empty ranges that must not touch memory.
#include "engine/simd/vector_primitives.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace wispen {
namespace {

// Checks logarithm, dot-product, complex band and accumulate primitives against the scalar library
// or scalar emulations. Where the result depends on the order of rounding, the emulations repeat
// the lane layout, reduction and tail step by step, and the tests demand equality; the logarithm
// polynomial and the long-double comparison get a tolerance instead. Inputs come from generators
// with fixed seeds, so failures reproduce. Lengths are chosen to reach whole vector blocks, scalar
// tails and empty ranges.
template <typename T>
std::vector<T> random_values(std::size_t n, unsigned seed, T lo = T(-1), T hi = T(1)) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = dist(gen);
  return v;
}

// Distance in units in the last place between two positive floats.
int ulp_distance(float a, float b) {
  // Bit patterns of floats with the same sign are ordered like consecutive integers, so their
  // difference counts representable steps: 1.0f and the next float above it give 1. Two negative
  // logarithms work too, because the sign bit cancels; operands of opposite sign give no
  // meaningful count.
  std::int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  return std::abs(ia - ib);
}

TEST(Log10F32, PolynomialWithinOneUlpOfExactForPositiveNormals) {
  std::vector<float> x = random_values<float>(4096, 1, 1e-30f, 1e30f);
  // The uniform draw puts about nine values in ten above 1e29, so this sweep supplies the small
  // and middle magnitudes.
  for (int e = -37; e <= 37; e += 3) x.push_back(std::pow(10.0f, float(e)) * 1.37f);
  // Cuts 4121 values to 4120, a multiple of 8, so that no element falls to the scalar tail and
  // only the polynomial is measured.
  x.resize(x.size() / 8 * 8);
  std::vector<float> y = x;
  log10_inplace_f32(y.data(), static_cast<std::int32_t>(y.size()));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float exact = static_cast<float>(std::log10(static_cast<double>(x[i])));
    EXPECT_LE(ulp_distance(y[i], exact), 1) << "x = " << x[i];
  }
}

TEST(Log10F32, PowersOfTenAreExact) {
  // Eight elements fill one block, so these exact results are demanded of the vector path rather
  // than of the library.
  float x[8] = {1.0f, 10.0f, 100.0f, 1.0f, 10.0f, 100.0f, 1.0f, 10.0f};
  log10_inplace_f32(x, 8);
  const float want[8] = {0.0f, 1.0f, 2.0f, 0.0f, 1.0f, 2.0f, 0.0f, 1.0f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(x[i], want[i]) << i;
}

TEST(Log10F32, ShortAndTailElementsUseTheLibrary) {
  for (int n : {7, 13}) {
    std::vector<float> x = random_values<float>(n, 2, 0.01f, 1000.0f);
    std::vector<float> y = x;
    log10_inplace_f32(y.data(), n);
    // For n = 7 this is 0 and every element is tail; for n = 13 it is 8, leaving elements 8 to 12
    // to be compared exactly.
    const int vector_part = n / 8 * 8;
    for (int i = vector_part; i < n; ++i)
      EXPECT_EQ(y[i], std::log10(x[i])) << "n " << n << " i " << i;
  }
}

// Every input class at every position of every length up to three blocks and a tail: the
// vector blocks and the scalar tail must agree with the library on each.
TEST(Log10F32, SpecialInputsFollowTheLibraryAtEveryPositionAndRemainder) {
  // Covers zeros, infinities, NaN, a negative, subnormals, the smallest normal and the largest
  // finite value. The last entry lies just below 1, where the logarithm is a tiny negative number
  // and one unit in the last place is a very strict bound.
  const float specials[] = {0.0f,   -0.0f,  INFINITY,  -INFINITY,        NAN,     -1.5f,
                            1e-45f, 1e-40f, 0x1p-126f, 0x1.fffffep-127f, FLT_MAX, 0x1.fffffep-1f};
  for (std::int32_t n = 1; n <= 31; ++n) {
    for (std::int32_t at = 0; at < n; ++at) {
      for (float special : specials) {
        // The neighbours are ordinary values with positive logarithms, so a special value that
        // disturbs other lanes of its block shows up too.
        std::vector<float> x = random_values<float>(n, 7 + n, 2.0f, 1000.0f);
        x[at] = special;
        std::vector<float> y = x;
        log10_inplace_f32(y.data(), n);
        for (std::int32_t i = 0; i < n; ++i) {
          const double exact = std::log10(static_cast<double>(x[i]));
          const float want = static_cast<float>(exact);
          // NaN never compares equal and infinity has no useful distance in units, so each class
          // needs its own check.
          if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(y[i])) << "x = " << x[i] << " n " << n << " i " << i;
          } else if (std::isinf(want)) {
            EXPECT_EQ(y[i], want) << "x = " << x[i] << " n " << n << " i " << i;
          } else {
            EXPECT_LE(ulp_distance(y[i], want), 1) << "x = " << x[i] << " n " << n << " i " << i;
          }
        }
      }
    }
  }
}

TEST(Log10F64, EqualsLibraryAndFollowsItForZeroAndNegatives) {
  std::vector<double> x = random_values<double>(11, 3, 1e-200, 1e200);
  x[9] = 0.0;
  x[10] = -1.0;
  std::vector<double> y = x;
  log10_inplace_f64(y.data(), 11);
  // Unlike the float version, no tolerance is given: the results must equal the library's.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(y[i], std::log10(x[i]));
  EXPECT_EQ(y[9], -INFINITY);
  EXPECT_TRUE(std::isnan(y[10]));
}

TEST(Dot, EmptyIsPositiveZero) {
  const float f = 1.0f;
  const double d = 1.0;
  // Negative zero compares equal to 0.0, so only the sign bit can tell them apart. The arrays hold
  // 1, so a product added by mistake would show.
  EXPECT_FALSE(std::signbit(dot_f32(&f, &f, 0)));
  EXPECT_EQ(dot_f32(&f, &f, -3), 0.0f);
  EXPECT_FALSE(std::signbit(dot_f64(&d, &d, 0)));
}

// The float reduction order: lanes of (second + first), upper onto lower, pairs, last two.
float emulate_dot_f32(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size();
  float first[8] = {}, second[8] = {};
  std::size_t i = 0;
  // Two accumulators of eight lanes take 16 elements per round; n = 33 makes two rounds and leaves
  // one element for the tail.
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 8; ++j) {
      first[j] = std::fma(a[i + j], b[i + j], first[j]);
      second[j] = std::fma(a[i + 8 + j], b[i + 8 + j], second[j]);
    }
  }
  float v[8], w[4];
  for (int j = 0; j < 8; ++j) v[j] = second[j] + first[j];
  for (int j = 0; j < 4; ++j) w[j] = v[j + 4] + v[j];
  // The grouping matters because float addition is not associative: (1e8f + 1) - 1e8f is 0, while
  // (1e8f - 1e8f) + 1 is 1.
  float s = (w[0] + w[2]) + (w[1] + w[3]);
  for (; i < n; ++i) {
    // Storing the product in a volatile forces it to be rounded by itself, keeping the compiler
    // from fusing it with the addition. The tail therefore rounds twice per element, the blocks
    // once.
    volatile float product = a[i] * b[i];
    s = s + product;
  }
  return s;
}

// Same scheme with four lanes per accumulator and 8 elements per round. Four lanes remain after
// the accumulators are joined, so the fold of upper onto lower half drops out.
double emulate_dot_f64(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = a.size();
  double first[4] = {}, second[4] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 4; ++j) {
      first[j] = std::fma(a[i + j], b[i + j], first[j]);
      second[j] = std::fma(a[i + 4 + j], b[i + 4 + j], second[j]);
    }
  }
  double v[4];
  for (int j = 0; j < 4; ++j) v[j] = second[j] + first[j];
  double s = (v[0] + v[2]) + (v[1] + v[3]);
  for (; i < n; ++i) {
    volatile double product = a[i] * b[i];
    s = s + product;
  }
  return s;
}

TEST(Dot, MatchesTheDocumentedOrderBitForBit) {
  // Sizes sit on and beside multiples of 8 and 16, where the double and float versions change
  // between block and tail.
  for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 1000}) {
    const auto a = random_values<float>(n, 10 + n), b = random_values<float>(n, 20 + n);
    EXPECT_EQ(dot_f32(a.data(), b.data(), n), emulate_dot_f32(a, b)) << n;
    const auto c = random_values<double>(n, 30 + n), d = random_values<double>(n, 40 + n);
    EXPECT_EQ(dot_f64(c.data(), d.data(), n), emulate_dot_f64(c, d)) << n;
  }
}

// The float band order: 8-lane fma accumulators from lo, reduced like dot_f32, scalar tail.
void emulate_band_f32(const std::vector<float>& wr, const std::vector<float>& wi,
                      const std::vector<float>& spec, int lo, int hi, float* ore, float* oim) {
  float re[8] = {}, im[8] = {};
  int k = lo;
  // hi is inclusive. The band 3..21 has 19 bins: blocks start at 3 and 11, and bins 19 to 21 go to
  // the tail.
  for (; k + 8 <= hi + 1; k += 8) {
    for (int j = 0; j < 8; ++j) {
      const float r = spec[2 * (k + j)], q = spec[2 * (k + j) + 1];
      // Both products of a bin are fused, the one with wr first; swapping the two lines could
      // change the last bit.
      re[j] = std::fma(wr[k + j], r, re[j]);
      re[j] = std::fma(-wi[k + j], q, re[j]);
      im[j] = std::fma(wr[k + j], q, im[j]);
      im[j] = std::fma(wi[k + j], r, im[j]);
    }
  }
  auto reduce = [](const float* v) {
    float w[4];
    for (int j = 0; j < 4; ++j) w[j] = v[j + 4] + v[j];
    return (w[0] + w[2]) + (w[1] + w[3]);
  };
  float sr = reduce(re), si = reduce(im);
  for (; k <= hi; ++k) {
    const float r = spec[2 * k], q = spec[2 * k + 1];
    // In the tail the wi product is rounded first and the wr product is then fused with it, so a
    // bin may round differently here than inside a block.
    volatile float p_im = wi[k] * q, p_re = wi[k] * r;
    sr = sr + std::fma(wr[k], r, -p_im);
    si = si + std::fma(wr[k], q, p_re);
  }
  *ore = sr;
  *oim = si;
}

TEST(ComplexBandDot, FloatFollowsTheDocumentedOrder) {
  const int n = 64;
  const auto wr = random_values<float>(n, 5), wi = random_values<float>(n, 6);
  const auto spec = random_values<float>(2 * n, 7);
  // Includes whole blocks without a tail (0..63, 5..12, 0..7), blocks with a tail (3..21), and
  // bands too short for a block (9..9, 10..16).
  for (auto [lo, hi] : {std::pair{0, 63}, {3, 21}, {5, 12}, {9, 9}, {10, 16}, {0, 7}}) {
    float re, im, ere, eim;
    complex_band_dot_f32(wr.data(), wi.data(), spec.data(), lo, hi, &re, &im);
    emulate_band_f32(wr, wi, spec, lo, hi, &ere, &eim);
    EXPECT_EQ(re, ere) << lo << ".." << hi;
    EXPECT_EQ(im, eim) << lo << ".." << hi;
  }
}

TEST(ComplexBandDot, AgreesWithTheComplexSumWithoutConjugation) {
  const int n = 50;
  const auto wr = random_values<double>(n, 8), wi = random_values<double>(n, 9);
  const auto spec = random_values<double>(2 * n, 10);
  long double want_re = 0, want_im = 0;
  // The 42 bins make five float blocks and a tail of two. The minus sign in the real part is that
  // of a plain complex product; conjugating either factor would flip it.
  for (int k = 4; k <= 45; ++k) {
    want_re += (long double)wr[k] * spec[2 * k] - (long double)wi[k] * spec[2 * k + 1];
    want_im += (long double)wr[k] * spec[2 * k + 1] + (long double)wi[k] * spec[2 * k];
  }
  double re, im;
  complex_band_dot_f64(wr.data(), wi.data(), spec.data(), 4, 45, &re, &im);
  EXPECT_NEAR(re, (double)want_re, 1e-14);
  EXPECT_NEAR(im, (double)want_im, 1e-14);
  // Narrowing the inputs adds rounding error of its own against the long-double sum, so the float
  // bound is much looser.
  std::vector<float> fwr(wr.begin(), wr.end()), fwi(wi.begin(), wi.end()),
      fspec(spec.begin(), spec.end());
  float fre, fim;
  complex_band_dot_f32(fwr.data(), fwi.data(), fspec.data(), 4, 45, &fre, &fim);
  EXPECT_NEAR(fre, (double)want_re, 1e-5);
  EXPECT_NEAR(fim, (double)want_im, 1e-5);
}

TEST(ComplexBandDot, SingleBinAndEmptyBand) {
  // Bin 1 is (2 + 3i)(5 + 7i) = -11 + 29i; integers this small are exact in float, so equality is
  // fair.
  const float wr[2] = {0.0f, 2.0f}, wi[2] = {0.0f, 3.0f}, spec[4] = {0, 0, 5.0f, 7.0f};
  float re, im;
  complex_band_dot_f32(wr, wi, spec, 1, 1, &re, &im);
  EXPECT_EQ(re, 2.0f * 5.0f - 3.0f * 7.0f);
  EXPECT_EQ(im, 2.0f * 7.0f + 3.0f * 5.0f);
  // An empty band reads nothing: null arrays are never dereferenced.
  float zre = -1, zim = -1;
  // The results start at -1, so the checks also prove that an empty band stores zeros instead of
  // leaving its outputs alone.
  complex_band_dot_f32(nullptr, nullptr, nullptr, 5, 4, &zre, &zim);
  EXPECT_EQ(zre, 0.0f);
  EXPECT_FALSE(std::signbit(zre));
  EXPECT_EQ(zim, 0.0f);
  double dre = -1, dim = -1;
  complex_band_dot_f64(nullptr, nullptr, nullptr, 5, 4, &dre, &dim);
  EXPECT_EQ(dre, 0.0);
  EXPECT_EQ(dim, 0.0);
}

TEST(Accumulate, EveryElementIsOneFusedMultiplyAdd) {
  for (int n : {0, 1, 3, 4, 5, 8, 9, 19}) {
    const auto x = random_values<float>(n, 11), y0 = random_values<float>(n, 12);
    auto y = y0;
    axpy_f32(y.data(), x.data(), 0.37f, n);
    // One rounding is required for every element, including those left over after whole vectors,
    // unlike the tail of the dot product.
    for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], std::fma(0.37f, x[i], y0[i]));
    const auto a = random_values<double>(n, 13), b = random_values<double>(n, 14);
    const auto acc0 = random_values<double>(n, 15);
    auto acc = acc0;
    mul_accumulate_f64(acc.data(), a.data(), b.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(acc[i], std::fma(a[i], b[i], acc0[i]));
    auto yd = acc0;
    // Each element must be read as both operands before it is overwritten: 0.5 becomes -1.5 * 0.5
    // + 0.5 = -0.25.
    axpy_f64(yd.data(), yd.data(), -1.5, n);  // x and y the same array
    for (int i = 0; i < n; ++i) EXPECT_EQ(yd[i], std::fma(-1.5, acc0[i], acc0[i]));
    const auto fa = random_values<float>(n, 16), fb = random_values<float>(n, 17);
    auto facc = y0;
    mul_accumulate_f32(facc.data(), fa.data(), fb.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(facc[i], std::fma(fa[i], fb[i], y0[i]));
  }
}

TEST(Accumulate, NonPositiveCountsTouchNothing) {
  float f = 1.0f;
  double d = 1.0;
  // The null inputs would fault if read, and the valid destination is compared at the end to show
  // that nothing was written. Negative counts must not be taken for huge unsigned ones.
  axpy_f32(&f, nullptr, 2.0f, -1);
  mul_accumulate_f32(&f, nullptr, nullptr, 0);
  axpy_f64(&d, nullptr, 2.0, 0);
  mul_accumulate_f64(&d, nullptr, nullptr, -5);
  log10_inplace_f32(&f, 0);
  log10_inplace_f64(&d, -2);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(d, 1.0);
}

}  // namespace
}  // namespace wispen
