// The blocked transform of long rows: its factors and the lengths it takes, its results
// against FFTW's long-double build (both precisions and directions, the inverse scaled by 1/n;
// lengths whose column blocks end in a partial block included), identical bits on one and
// several threads and at both kernel widths, and an in-place batch equal to the out-of-place one.

#include "engine/fft/planned/blocked_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/thread_setting_guard.h"
#include "engine/fft/batch.h"
#include "engine/lane_reference.h"
#include "engine/rfft/batch.h"
#include "engine/rfft/row_drivers.h"
#include "engine/rfft_reference.h"
#include "engine/simd/kernel_width.h"

namespace wispen {
namespace {

using test::cld;

// The accuracy bound of the engine's transforms: 2·eps·√log2 n, relative to the largest
// reference value.
template <class Real>
double bound(int n) {
  return 2 * std::numeric_limits<Real>::epsilon() * std::sqrt(std::log2(double(n)));
}

// The lengths taken where the level-2 cache holds 2 MiB per core (f64; no float rows there),
// where it holds 512 KiB (f64_small_level2, f32_small_level2), where it holds 1 MiB
// (f64_medium_level2, f32_medium_level2) and where its size is unknown (as with 2 MiB).
TEST(BlockedTransform, FactorsAndLengthsTaken) {
  struct Case {
    int n;
    int n1;
    bool f64, f64_small_level2, f32_small_level2, f64_medium_level2, f32_medium_level2;
  };
  const Case cases[] = {
      {1 << 22, 2048, true, true, true, true, true},    // 64 MiB of double, the first length taken
      {4423680, 2160, true, true, true, true, true},    // 2^15·3^3·5 = 2160 × 2048
      {1 << 21, 2048, false, true, true, true, true},   // 32 MiB: too short
      {1105920, 1080, false, true, true, true, true},   // 2^13·3^3·5 = 1080 × 1024
      {1 << 19, 1024, false, true, true, true, false},  // 8 MiB: 1024 × 512
      {1 << 18, 512, false, true, true, false,
       false},  // 4 MiB: 512 × 512; 2 MiB of float, the first
      {262143, 513, false, false, false, false, false},  // 3^3·7·19·73: not a fast length
      {276480, 540, false, true, true, false, false},    // 2^11·3^3·5 = 540 × 512
      {131072, 512, false, true, false, false, false},   // 2 MiB: 512 × 256
      {65536, 256, false, true, false, false,
       false},  // 1 MiB: 256 × 256, the first taken with the small L2
      {32768, 256, false, false, false, false, false},  // 512 KiB
      {138240, 384, false, true, false, false, false},  // 2^10·3^3·5 = 384 × 360 (2.1 MiB)
      {122880, 384, false, true, false, false, false},  // 2^13·3·5 = 384 × 320 (1.9 MiB)
      {65610, 270, false, false, false, false, false},  // 2·3^8·5 (1 MiB): too few factors of 2
      {131071, 131071, false, false, false, false, false},    // a prime: not a fast length
      {2 * 65537, 65537, false, false, false, false, false},  // not a fast length (65537 is prime)
      {3000, 60, false, false, false, false, false},          // 60 × 50
      {30030, 182, false, false, false, false, false},        // 2·3·5·7·11·13 = 182 × 165
      {531441, 729, false, true, false, true, false},   // 3^12: 8 MiB of double, 4 MiB of float
      {1594323, 2187, false, true, true, true, false},  // 3^13: 12 MiB of float
      {2 * 3 * 5 * 7 * 11 * 13 * 13, 715, false, true, false, false, false},  // 715 × 546
      {1 << 24, 4096, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blocked_first_factor(c.n), c.n1) << c.n;
    EXPECT_EQ(use_blocked_transform<double>(c.n, 2 << 20), c.f64) << c.n;
    EXPECT_EQ(use_blocked_transform<double>(c.n, 0), c.f64) << c.n;
    EXPECT_EQ(use_blocked_transform<double>(c.n, 512 << 10), c.f64_small_level2) << c.n;
    EXPECT_EQ(use_blocked_transform<float>(c.n, 512 << 10), c.f32_small_level2) << c.n;
    EXPECT_EQ(use_blocked_transform<double>(c.n, 1 << 20), c.f64_medium_level2) << c.n;
    EXPECT_EQ(use_blocked_transform<float>(c.n, 1 << 20), c.f32_medium_level2) << c.n;
    EXPECT_FALSE(use_blocked_transform<float>(c.n, 0)) << c.n;
    EXPECT_FALSE(use_blocked_transform<float>(c.n, 2 << 20)) << c.n;
  }
}

template <class Real>
void check_blocked_lengths(const std::vector<int>& lengths) {
  for (int n : lengths) {
    const auto data = test::random_rows<float>(n, 7u + n);
    const auto wide = test::widen(data.data(), data.size());
    const std::vector<std::complex<Real>> in(data.begin(), data.end());
    std::vector<std::complex<Real>> out(n);
    for (bool inverse : {false, true}) {
      auto want = test::fftw_dft_rows(wide, 1, n, inverse ? 1 : -1);
      if (inverse) {
        for (auto& v : want) v /= static_cast<long double>(n);
      }
      blocked_transform<Real>(in.data(), out.data(), n, inverse, inverse ? Real(1.0 / n) : Real(1));
      EXPECT_LT(test::relative_error(out.data(), want), bound<Real>(n))
          << "n=" << n << " inverse=" << inverse << " precision=" << sizeof(Real) * 8;
    }
  }
}

// Short lengths whose factors leave a partial last block in one or both passes (60 × 50,
// 182 × 165, 715 × 546) or have odd and mixed factors, and three longer ones.
TEST(BlockedTransform, MatchesLongDoubleReference) {
  testing::ThreadSettingGuard threads(3);
  const std::vector<int> lengths = {64, 3000, 30030, 4096, 2 * 3 * 5 * 7 * 11 * 13 * 13};
  check_blocked_lengths<double>(lengths);
  check_blocked_lengths<float>(lengths);
  check_blocked_lengths<double>({131072, 138240, 1 << 20});
  check_blocked_lengths<float>({131072});
}

// Bits of fft_batch (which takes the blocked transform for these lengths) at a thread count.
template <class Real>
std::vector<std::complex<Real>> batch_bits(const std::vector<std::complex<Real>>& in, int rows,
                                           int n, bool inverse, int threads) {
  testing::ThreadSettingGuard scoped(threads);
  std::vector<std::complex<Real>> out(in.size());
  fft_batch<Real>(in.data(), out.data(), rows, n, inverse);
  return out;
}

bool same_bytes(const void* a, const void* b, size_t bytes) {
  return std::memcmp(a, b, bytes) == 0;
}

TEST(BlockedTransform, SameBitsOnAnyThreadCountAndInPlace) {
  // The sanitizer build checks the power of two only.
  const std::vector<std::pair<int, int>> cases =
      test::kLightSweep ? std::vector<std::pair<int, int>>{{1 << 22, 1}}
                        : std::vector<std::pair<int, int>>{{1 << 22, 2}, {4423680, 1}};
  for (const auto& [n, rows] : cases) {
    ASSERT_TRUE(use_blocked_transform<double>(n));
    const auto in = test::random_rows<double>(int64_t(rows) * n, 11u);
    for (bool inverse : {false, true}) {
      const auto one = batch_bits(in, rows, n, inverse, 1);
      // Two threads run the two rows of a batch as one task each, three and eight one after
      // the other on the whole pool.
      for (int threads : {2, 3, 8}) {
        const auto many = batch_bits(in, rows, n, inverse, threads);
        EXPECT_TRUE(same_bytes(one.data(), many.data(), sizeof(one[0]) * one.size()))
            << "n=" << n << " inverse=" << inverse << " threads=" << threads;
      }
      // The rows transformed in place, on several threads.
      testing::ThreadSettingGuard scoped(3);
      auto in_place = in;
      fft_batch<double>(in_place.data(), in_place.data(), rows, n, inverse);
      EXPECT_TRUE(same_bytes(one.data(), in_place.data(), sizeof(one[0]) * one.size()))
          << "n=" << n << " inverse=" << inverse;
      // The last row equals the blocked transform of that row alone.
      const int64_t last = int64_t(rows - 1) * n;
      std::vector<std::complex<double>> single(n);
      blocked_transform<double>(in.data() + last, single.data(), n, inverse,
                                inverse ? 1.0 / n : 1.0);
      EXPECT_TRUE(same_bytes(one.data() + last, single.data(), sizeof(single[0]) * n)) << n;
    }
  }
}

// The real transform of 2^23 points and its inverse, whose half-length transforms are
// blocked: the forward one against FFTW's long-double build, the inverse against the input it
// came from, both with the same bits on one and three threads.
TEST(BlockedTransform, LongRealRows) {
  const int n = 1 << 23, bins = n / 2 + 1;
  ASSERT_TRUE(use_blocked_transform<double>(n / 2));
  const auto data = rfft_test::random_reals(int64_t(n), 3u);
  const std::vector<double> in(data.begin(), data.end());
  std::vector<std::complex<double>> out[2];
  std::vector<double> back[2];
  for (int threads : {1, 3}) {
    testing::ThreadSettingGuard scoped(threads);
    const int at = threads == 1 ? 0 : 1;
    out[at].resize(size_t(bins));
    rfft_rows_strided<double>({in.data(), n}, 1, n, {out[at].data(), bins});
    back[at].assign(size_t(n), std::numeric_limits<double>::quiet_NaN());
    irfft_batch<double>(out[0].data(), back[at].data(), 1, n);
  }
  EXPECT_TRUE(same_bytes(out[0].data(), out[1].data(), sizeof(out[0][0]) * out[0].size()));
  EXPECT_TRUE(same_bytes(back[0].data(), back[1].data(), sizeof(back[0][0]) * back[0].size()));
  const std::vector<float> first(data.begin(), data.begin() + n);
  const auto want = rfft_test::reference_rfft(first, 1, n);
  EXPECT_LT(rfft_test::complex_error(out[0].data(), want.data(), bins), bound<double>(n));
  // The round trip carries the errors of both directions.
  EXPECT_LT(rfft_test::real_error(back[0].data(), in.data(), n), 2 * bound<double>(n));
}

TEST(BlockedTransform, BothKernelWidthsGiveTheSameBits) {
  using simd::KernelWidth;
  const KernelWidth saved = simd::kernel_width();
  if (!simd::wide_kernels_available()) GTEST_SKIP() << "no AVX-512 on this processor";
  const int n = 131072;
  const auto data = test::random_rows<double>(n, 5u);
  const auto fdata = test::random_rows<float>(n, 5u);
  std::vector<std::complex<double>> out[2];
  std::vector<std::complex<float>> fout[2];
  for (int w = 0; w < 2; ++w) {
    simd::force_kernel_width_for_tests(w == 0 ? KernelWidth::k256 : KernelWidth::k512);
    out[w].resize(n);
    fout[w].resize(n);
    blocked_transform<double>(data.data(), out[w].data(), n, false, 1.0);
    blocked_transform<float>(fdata.data(), fout[w].data(), n, true, 1.0f / n);
  }
  simd::force_kernel_width_for_tests(saved);
  EXPECT_TRUE(same_bytes(out[0].data(), out[1].data(), sizeof(out[0][0]) * n));
  EXPECT_TRUE(same_bytes(fout[0].data(), fout[1].data(), sizeof(fout[0][0]) * n));
}

}  // namespace
}  // namespace wispen
