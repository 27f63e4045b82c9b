// The split and merge steps against FFTW's long-double transforms: for a table of half lengths
// (both sides of the 512 switch, odd and even, the shortest m = 16) each instance of each
// output form is fed the exact half-length spectrum of a random real row and must give that
// row's bins; the merge must give back the half-length spectrum whatever the imaginary parts
// of bins 0 and m hold.
#include "engine/rfft/split_merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "engine/rfft_reference.h"
#include "engine/simd/kernel_width.h"

namespace wispen {
namespace {

using rfft_test::cld;
using rfft_test::ld;

// Feeds exact half-length spectra to the split steps and exact real-row bins to the merge steps,
// then compares the results with long-double references. make_case builds both sides from one
// random row, and rounded narrows them to the precision under test. Steps lets one templated check
// serve double and float. check_split and check_merge run the long and the small variant at every
// length, whichever side of the switch it lies on. The last test forces each kernel width in turn
// and restores the earlier one before it ends.
constexpr int kHalfLengths[] = {16,  18,  20,  24,  30,   32,   48,   60,   100,  250,
                                500, 510, 512, 525, 1000, 1024, 1050, 4096, 15015};

// Left undefined, so a check instantiated for a type other than double or float fails to compile.
template <class Real>
struct Steps;
template <>
struct Steps<double> {
  // The checks loop over a braced pair of these pointers, which compiles only while the long and
  // small variants of a step have the same signature.
  static constexpr auto complex_long = rfft_post_complex_f64;
  static constexpr auto complex_small = rfft_post_complex_small_f64;
  static constexpr auto power_long = rfft_post_power_f64;
  static constexpr auto power_small = rfft_post_power_small_f64;
  static constexpr auto magnitude_long = rfft_post_magnitude_f64;
  static constexpr auto magnitude_small = rfft_post_magnitude_small_f64;
  static constexpr auto merge_long = irfft_pre_f64;
  static constexpr auto merge_small = irfft_pre_small_f64;
  static const RfftTwiddles<double>* twiddles(int n) { return rfft_twiddles_f64(n); }
};
template <>
struct Steps<float> {
  static constexpr auto complex_long = rfft_post_complex_f32;
  static constexpr auto complex_small = rfft_post_complex_small_f32;
  static constexpr auto power_long = rfft_post_power_f32;
  static constexpr auto power_small = rfft_post_power_small_f32;
  static constexpr auto magnitude_long = rfft_post_magnitude_f32;
  static constexpr auto magnitude_small = rfft_post_magnitude_small_f32;
  static constexpr auto merge_long = irfft_pre_f32;
  static constexpr auto merge_small = irfft_pre_small_f32;
  static const RfftTwiddles<float>* twiddles(int n) { return rfft_twiddles_f32(n); }
};

// A random real row of length 2m, its packed half-length spectrum Z and its bins X.
struct Case {
  int m;
  std::vector<cld> z;     // DFT_m(x[2j] + i·x[2j+1])
  std::vector<cld> bins;  // DFT_2m(x), bins 0..m
};

// The seed depends only on m, so a failing length reproduces with the same row. The bins come from
// a real transform of the row itself, not from z, so the two sides of the comparison are
// independent.
Case make_case(int m) {
  const int n = 2 * m;
  const std::vector<float> x = rfft_test::random_reals(n, 1000u + m);
  Case c{m, std::vector<cld>(m), rfft_test::reference_rfft(x, 1, n)};
  std::vector<cld> packed(m);
  for (int j = 0; j < m; ++j) packed[j] = {x[2 * j], x[2 * j + 1]};
  // FFTW_ESTIMATE plans without overwriting the arrays, which is why packed can be filled before
  // the plan is made.
  fftwl_plan plan =
      fftwl_plan_dft_1d(m, reinterpret_cast<fftwl_complex*>(packed.data()),
                        reinterpret_cast<fftwl_complex*>(c.z.data()), FFTW_FORWARD, FFTW_ESTIMATE);
  fftwl_execute(plan);
  fftwl_destroy_plan(plan);
  return c;
}

// Rounds each component once from long double, so the steps start from input that already carries
// one rounding error per component.
template <class Real>
std::vector<std::complex<Real>> rounded(const std::vector<cld>& v) {
  std::vector<std::complex<Real>> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out[i] = {static_cast<Real>(v[i].real()), static_cast<Real>(v[i].imag())};
  }
  return out;
}

template <class Real>
void check_split(const Case& c) {
  using S = Steps<Real>;
  const int m = c.m, n = 2 * m;
  const auto z = rounded<Real>(c.z);
  // The split takes a double-precision table in both precisions, next to the twiddles in Real; the
  // merge needs only the latter.
  const std::complex<double>* tw = twiddle_table(n).data();
  const RfftTwiddles<Real>* rtw = S::twiddles(n);
  std::vector<ld> power(m + 1), magnitude(m + 1);
  for (int k = 0; k <= m; ++k) {
    power[k] = std::norm(c.bins[k]);
    magnitude[k] = std::abs(c.bins[k]);
  }
  // Z[0] holds the sum of the even samples in its real part and that of the odd samples in its
  // imaginary part. Bin 0 is their sum and bin m their difference: Z[0] = 3 + 2i gives 5 and 1.
  // Both are computed in Real here so that the edge bins can be compared exactly.
  const Real edge_sum = z[0].real() + z[0].imag(), edge_diff = z[0].real() - z[0].imag();
  const double tol = rfft_test::tolerance<Real>();

  for (const auto step : {S::complex_long, S::complex_small}) {
    // One extra element on each side must stay untouched.
    std::vector<std::complex<Real>> plain(m + 3, {7, 7}), streamed(m + 3, {7, 7});
    // Output starts at the second element, leaving a sentinel before bin 0 and another after bin
    // m.
    const SplitOutput<Real> a{plain.data() + 1, false}, b{streamed.data() + 1, true};
    step(z.data(), &a, m, tw, rtw);
    step(z.data(), &b, m, tw, rtw);
    EXPECT_LT(rfft_test::complex_error(plain.data() + 1, c.bins.data(), m + 1), tol) << "m=" << m;
    // Compares bits, so even a zero of the other sign would fail. The sentinels are included,
    // which extends the guard checks on plain below to the streamed row.
    EXPECT_EQ(0, std::memcmp(plain.data(), streamed.data(), plain.size() * sizeof(plain[0])))
        << "streaming changed the values, m=" << m;
    EXPECT_EQ(plain[1], std::complex<Real>(edge_sum, 0)) << "m=" << m;
    EXPECT_EQ(plain[m + 1], std::complex<Real>(edge_diff, 0)) << "m=" << m;
    EXPECT_EQ(plain[0], std::complex<Real>(7, 7));
    EXPECT_EQ(plain[m + 2], std::complex<Real>(7, 7));
  }
  for (const auto step : {S::power_long, S::power_small}) {
    std::vector<Real> row(m + 2, Real(7));
    // The step takes the address of its output description, which for real-valued forms is just
    // the row pointer.
    Real* const out = row.data();
    step(z.data(), &out, m, tw, rtw);
    // Squaring roughly doubles a small relative error, hence a wider bound than for the complex
    // bins.
    EXPECT_LT(rfft_test::real_error(row.data(), power.data(), m + 1), 4 * tol) << "m=" << m;
    EXPECT_EQ(row[0], edge_sum * edge_sum);
    EXPECT_EQ(row[m], edge_diff * edge_diff);
    EXPECT_EQ(row[m + 1], Real(7));
  }
  for (const auto step : {S::magnitude_long, S::magnitude_small}) {
    std::vector<Real> row(m + 2, Real(7));
    Real* const out = row.data();
    step(z.data(), &out, m, tw, rtw);
    EXPECT_LT(rfft_test::real_error(row.data(), magnitude.data(), m + 1), 2 * tol) << "m=" << m;
    EXPECT_EQ(row[0], std::fabs(edge_sum));
    EXPECT_EQ(row[m], std::fabs(edge_diff));
    EXPECT_EQ(row[m + 1], Real(7));
  }
}

template <class Real>
void check_merge(const Case& c) {
  using S = Steps<Real>;
  const int m = c.m, n = 2 * m;
  const RfftTwiddles<Real>* rtw = S::twiddles(n);
  // All m + 1 bins are input, while only m values come out; the extra output element is a
  // sentinel.
  auto bins = rounded<Real>(c.bins);
  for (const auto step : {S::merge_long, S::merge_small}) {
    std::vector<std::complex<Real>> clean(m + 1, {7, 7}), noisy(m + 1, {7, 7});
    step(bins.data(), clean.data(), m, rtw);
    auto garbled = bins;
    // Bins 0 and m of a real row are purely real, so the merge must ignore whatever stands in
    // these two slots. With real parts 5 and 1 it has to return Z[0] = 3 + 2i regardless of the
    // noise.
    garbled[0].imag(Real(0.75));
    garbled[m].imag(Real(-3.5));
    step(garbled.data(), noisy.data(), m, rtw);
    EXPECT_LT(rfft_test::complex_error(clean.data(), c.z.data(), m), rfft_test::tolerance<Real>())
        << "m=" << m;
    // The sentinel at index m takes part in this comparison, so the check on clean[m] below covers
    // noisy as well.
    EXPECT_EQ(0, std::memcmp(clean.data(), noisy.data(), clean.size() * sizeof(clean[0])))
        << "the imaginary parts of bins 0 and m changed the result, m=" << m;
    EXPECT_EQ(clean[m], std::complex<Real>(7, 7)) << "wrote past z[m-1], m=" << m;
  }
}

TEST(RfftSplitMerge, SplitGivesTheBinsOfTheRealRow) {
  for (int m : kHalfLengths) {
    const Case c = make_case(m);
    check_split<double>(c);
    check_split<float>(c);
  }
}

TEST(RfftSplitMerge, MergeGivesBackTheHalfLengthSpectrum) {
  for (int m : kHalfLengths) {
    const Case c = make_case(m);
    check_merge<double>(c);
    check_merge<float>(c);
  }
}

// The long-row split and merge run their vector part at 512 bits where the processor has
// AVX-512; at either width they must give the same bits (the other tests here run at the
// process's width).
template <class Real>
void compare_split_merge_widths(const Case& c, std::ostringstream& failures) {
  using S = Steps<Real>;
  using simd::KernelWidth;
  const int m = c.m, n = 2 * m;
  const auto z = rounded<Real>(c.z);
  const auto bins = rounded<Real>(c.bins);
  const std::complex<double>* tw = twiddle_table(n).data();
  const RfftTwiddles<Real>* rtw = S::twiddles(n);
  std::vector<std::complex<Real>> split[2][2], merged[2];  // [width][streaming]
  for (int w = 0; w < 2; ++w) {
    // The width is process-wide state, and the result is not checked here: the calling test has
    // already established that 512 can be forced, and it restores the width afterwards.
    simd::force_kernel_width_for_tests(w == 0 ? KernelWidth::k256 : KernelWidth::k512);
    for (int streaming = 0; streaming < 2; ++streaming) {
      split[w][streaming].assign(m + 1, {7, 7});
      const SplitOutput<Real> out{split[w][streaming].data(), streaming == 1};
      S::complex_long(z.data(), &out, m, tw, rtw);
    }
    merged[w].assign(m, {7, 7});
    S::merge_long(bins.data(), merged[w].data(), m, rtw);
  }
  auto differ = [](const auto& a, const auto& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) != 0;
  };
  // Each streaming mode is compared only with itself across widths; check_split compares the two
  // modes with each other.
  if (differ(split[0][0], split[1][0]) || differ(split[0][1], split[1][1])) {
    failures << " split m=" << m << " " << sizeof(Real) * 8 << "-bit;";
  }
  if (differ(merged[0], merged[1]))
    failures << " merge m=" << m << " " << sizeof(Real) * 8 << "-bit;";
}

TEST(RfftSplitMerge, BothKernelWidthsGiveTheSameBits) {
  using simd::KernelWidth;
  // Must be read before the next line, which already changes the width when it succeeds.
  const KernelWidth saved = simd::kernel_width();
  if (!simd::force_kernel_width_for_tests(KernelWidth::k512)) {
    GTEST_SKIP() << "no AVX-512 F/DQ/VL here: only the 256-bit kernels can run";
  }
  // Failures are gathered as text, such as "split m=512 64-bit;", so a single expectation lists
  // every length and precision that differs.
  std::ostringstream failures;
  for (int m : kHalfLengths) {
    const Case c = make_case(m);
    compare_split_merge_widths<double>(c, failures);
    compare_split_merge_widths<float>(c, failures);
  }
  // Nothing in the loop returns early on a mismatch, so later tests get their width back even when
  // this one fails.
  simd::force_kernel_width_for_tests(saved);
  EXPECT_EQ(failures.str(), "");
}

}  // namespace
}  // namespace wispen
