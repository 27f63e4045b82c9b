// Properties of the filter kernels that the Python tests against scipy cannot single out: the
// even-lag and direct forms of the IIR filter agree, the even-lag coefficients of a first-order
// filter, histories of zeros equal a run from rest, the direct convolution's edge windows, and
// the two real paths of the convolution adjoint.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/filters/conv_adjoint.h"
#include "engine/filters/conv_direct.h"
#include "engine/filters/conv_fft.h"
#include "engine/filters/lfilter.h"

namespace wispen {
namespace {

// Values are drawn in double and then narrowed, so with one seed the float and double rows hold
// the same numbers up to rounding.
template <class Real>
std::vector<Real> uniform_values(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Real> v(count);
  for (Real& x : v) x = static_cast<Real>(dist(gen));
  return v;
}

// The loop runs over a, so b must be at least as long. The difference is absolute, not relative,
// which ties each tolerance to the size of the values compared; empty input gives 0.
template <class Real>
double max_abs_diff(const std::vector<Real>& a, const std::vector<Real>& b) {
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
  }
  return worst;
}

// Stable denominators a_1 .. a_na (poles at radius <= 0.8) of orders 1 to 4.
const std::vector<std::vector<double>> kDenominators = {
    {-0.8}, {-1.2, 0.64}, {-1.5, 0.9, -0.2}, {-1.6, 1.3, -0.5, 0.08}};

// Runs each denominator through both entry points on the same rows. Histories of zeros describe
// the same filter as a start from rest, so only the rounding of the two forms can differ. Lengths
// 1 and 2 are shorter than the higher orders, so for them an output never has all its earlier
// outputs within the row.
template <class Real>
void even_and_direct_forms_agree(double tolerance) {
  const std::int64_t rows = 3;
  for (const auto& den : kDenominators) {
    for (std::int64_t L : {1, 2, 7, 64, 1001}) {
      // The denominators leave out the leading 1, so the size of the list is the order: {-0.8}
      // stands for y[n] = ... + 0.8 * y[n-1].
      const auto na = static_cast<std::int32_t>(den.size());
      const std::vector<Real> a(den.begin(), den.end());
      const std::vector<Real> b = uniform_values<Real>(4, 7);
      const std::vector<Real> x = uniform_values<Real>(rows * L, 11);
      // Four numerator coefficients reach back three inputs, and order na reaches back na outputs;
      // each row has its own block of both.
      const std::vector<Real> zeros_x(rows * 3, Real(0)), zeros_y(rows * na, Real(0));
      std::vector<Real> even(rows * L), direct(rows * L);
      // From rest, orders 1 to 4 take the even-lag form; with histories, the direct form.
      lfilter_kernel<Real>(x.data(), b.data(), 4, a.data(), na, rows, L, even.data());
      lfilter_with_history<Real>(x.data(), b.data(), 4, a.data(), na, zeros_x.data(),
                                 zeros_y.data(), rows, L, direct.data());
      EXPECT_LE(max_abs_diff(even, direct), tolerance) << "order " << na << " length " << L;
    }
  }
}

TEST(Lfilter, EvenLagAndDirectFormsAgree) {
  even_and_direct_forms_agree<double>(1e-12);
  even_and_direct_forms_agree<float>(2e-4);
}

// The filter is y[n] = 2x[n] + 3x[n-1] - 0.5y[n-1]. Putting the same equation for y[n-1] into it
// removes the odd lag: y[n] = 2x[n] + 2x[n-1] - 1.5x[n-2] + 0.25y[n-2]. So q is {2, 2, -1.5}, and
// p[0] is -0.25 because, like a, it is subtracted.
TEST(Lfilter, EvenLagCoefficientsOfAFirstOrderFilter) {
  const double b[] = {2.0, 3.0}, a[] = {0.5};
  double p[1], q[3];
  even_lag_coefficients<double>(b, 2, a, 1, p, q);
  // These values and their products are exact in binary, so the checks can ask for equality.
  EXPECT_EQ(p[0], -0.25);
  EXPECT_EQ(q[0], 2.0);
  EXPECT_EQ(q[1], 3.0 - 0.5 * 2.0);
  EXPECT_EQ(q[2], -0.5 * 3.0);
}

TEST(Lfilter, FirstOrderFromRestFollowsTheRecursion) {
  const std::vector<double> x = uniform_values<double>(9, 3);
  const double b[] = {1.0}, a[] = {0.3};
  std::vector<double> y(9);
  lfilter_kernel<double>(x.data(), b, 1, a, 1, 1, 9, y.data());
  EXPECT_EQ(y[0], x[0]);
  EXPECT_NEAR(y[1], x[1] - 0.3 * x[0], 1e-16);
  // Each expected value starts from the kernel's own previous output, so the bound covers the
  // rounding of one step and not an error built up along the row.
  for (int n = 2; n < 9; ++n) EXPECT_NEAR(y[n], x[n] - 0.3 * y[n - 1], 1e-15);
}

// Orders above the four in kDenominators. Only the first and last coefficients are nonzero, and
// their magnitudes add up to 0.55; a sum below 1 keeps the poles inside the unit circle at every
// order tried.
TEST(Lfilter, HigherOrdersWithZeroHistoriesMatchTheRunFromRest) {
  for (std::int32_t na : {5, 8, 9, 12}) {
    std::vector<double> a(na, 0.0);
    a[0] = -0.5;
    a[na - 1] = 0.05;  // poles well inside the unit circle
    const std::vector<double> b = uniform_values<double>(3, 5);
    const std::vector<double> x = uniform_values<double>(2 * 300, 6);
    // Per row, three numerator coefficients need two past inputs and the order needs na past
    // outputs, for two rows.
    const std::vector<double> zx(2 * 2, 0.0), zy(2 * na, 0.0);
    std::vector<double> rest(600), hist(600);
    lfilter_kernel<double>(x.data(), b.data(), 3, a.data(), na, 2, 300, rest.data());
    lfilter_with_history<double>(x.data(), b.data(), 3, a.data(), na, zx.data(), zy.data(), 2, 300,
                                 hist.data());
    EXPECT_LE(max_abs_diff(rest, hist), 1e-13) << "order " << na;
  }
}

// h holds x[-2] = 3 and then x[-1] = 4. The first output is 1 + 10*4 + 100*3 = 341 and the second,
// which reaches back only to x[-1], is 2 + 10*1 + 100*4 = 412.
TEST(Lfilter, FirUsesTheInputHistoryOldestFirst) {
  const double x[] = {1.0, 2.0}, q[] = {1.0, 10.0, 100.0}, h[] = {3.0, 4.0};
  double w[2];
  fir_filter<double>(x, q, 3, 2, w, h);
  EXPECT_EQ(w[0], 1.0 + 10.0 * 4.0 + 100.0 * 3.0);
  EXPECT_EQ(w[1], 2.0 + 10.0 * 1.0 + 100.0 * 4.0);
  // A null history counts as zeros, which leaves 1 and 2 + 10*1 = 12.
  fir_filter<double>(x, q, 3, 2, w, nullptr);
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[1], 2.0 + 10.0);
}

// Ten samples and three taps give 10 + 3 - 1 = 12 outputs. At both ends only one product overlaps,
// so those outputs must be exact.
TEST(ConvDirect, EdgeWindows) {
  const std::vector<double> x = uniform_values<double>(10, 1), k = uniform_values<double>(3, 2);
  std::vector<double> y(12);
  conv_direct_kernel<double>(x.data(), k.data(), 1, 1, 10, 3, 0, 12, y.data());
  EXPECT_EQ(y[0], x[0] * k[0]);
  double last = 0;
  // A window of one output starting at index 11 must equal the same element of the full run, so
  // the result does not depend on where the window begins.
  conv_direct_kernel<double>(x.data(), k.data(), 1, 1, 10, 3, 11, 1, &last);
  EXPECT_EQ(last, x[9] * k[2]);
  EXPECT_EQ(last, y[11]);
  const double one = 1.0;
  std::vector<double> same(10);
  conv_direct_kernel<double>(x.data(), &one, 1, 1, 10, 1, 0, 10, same.data());
  EXPECT_EQ(same, x);
}

// The flag before the output pointer picks the path: false writes one row of out_len values per
// input row, true writes a single row holding their sum. The buffers are sized to match.
template <class Real>
void adjoint_paths_agree(double tolerance) {
  const std::int64_t rows = 4, Lg = 37, Lw = 12, nf = 64, off = 3, sl = 2, out_len = 50;
  const std::vector<Real> g = uniform_values<Real>(rows * Lg, 8), w = uniform_values<Real>(Lw, 9);
  std::vector<Real> per_row(rows * out_len), summed(out_len);
  conv_adjoint_real<Real>(g.data(), w.data(), rows, 1, Lg, Lw, nf, off, sl, out_len, false,
                          per_row.data());
  conv_adjoint_real<Real>(g.data(), w.data(), rows, 1, Lg, Lw, nf, off, sl, out_len, true,
                          summed.data());
  std::vector<Real> want(out_len, Real(0));
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t j = 0; j < out_len; ++j) want[j] += per_row[r * out_len + j];
  }
  EXPECT_LE(max_abs_diff(summed, want), tolerance);
  // Equal rows sum to rows times one row's result.
  std::vector<Real> equal(rows * Lg);
  for (std::int64_t r = 0; r < rows; ++r)
    std::copy(g.begin(), g.begin() + Lg, equal.begin() + r * Lg);
  std::vector<Real> one(out_len), four(out_len);
  conv_adjoint_real<Real>(g.data(), w.data(), 1, 1, Lg, Lw, nf, off, sl, out_len, false,
                          one.data());
  conv_adjoint_real<Real>(equal.data(), w.data(), rows, 1, Lg, Lw, nf, off, sl, out_len, true,
                          four.data());
  // Scaling by 4 is exact in binary, so it adds no rounding of its own to the comparison.
  for (Real& v : one) v *= Real(rows);
  EXPECT_LE(max_abs_diff(four, one), tolerance);
}

TEST(ConvAdjoint, SummingAndPerRowPathsAgree) {
  adjoint_paths_agree<double>(1e-13);
  adjoint_paths_agree<float>(1e-4);
}

// The full convolution has 20 + 11 - 1 = 30 values, so nf = 30 is the shortest transform that does
// not wrap the tail onto the start. The others add padding and vary the factors: a prime, a power
// of two and an odd composite.
TEST(ConvFft, MatchesTheDirectConvolution) {
  for (std::int64_t nf : {30, 31, 32, 45}) {
    const std::vector<double> a = uniform_values<double>(3 * 20, 4),
                              b = uniform_values<double>(11, 5);
    std::vector<double> direct(3 * 30), fft(3 * 30);
    conv_direct_kernel<double>(a.data(), b.data(), 3, 1, 20, 11, 0, 30, direct.data());
    // One kernel spectrum serves all three rows. It must be made with the same nf that the
    // convolution is given.
    const auto spectrum = rfft_padded_rows<double>(b.data(), 1, 11, nf);
    fft_convolve_rows<double>(a.data(), 3, 20, 0, spectrum.data(), 1, nf, 0, 30, fft.data());
    EXPECT_LE(max_abs_diff(direct, fft), 1e-14) << "nf " << nf;
  }
}

}  // namespace
}  // namespace wispen
