// Device twiddle tables on the stand-in driver: the host vectors against long-double roots of
// unity and a brute-force discrete log, the names and entry counts of every builder branch, one
// upload per key and device, one build when two threads ask at once, and a failed copy that
// stores nothing.
#include "cuda_like/ops/twiddle_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/rader_tables.h"
#include "cuda_like/tables.h"
#include "pool_fixture.h"

namespace wispen {
namespace {

using test::standin;
using TwiddleTables = test::DriverTest;

// |got - exp(-2 pi i k / period)| within a few ulps of the angle (it is formed as
// k * (-2 pi) * (1 / period) in double, so its rounding grows to about 2 pi ulp).
void expect_roots(const std::vector<std::complex<double>>& v, std::size_t first, int count,
                  int period) {
  const long double pi2 = 2.0L * std::numbers::pi_v<long double>;
  for (int k = 0; k < count; ++k) {
    const std::complex<long double> ref = std::polar(1.0L, -pi2 * k / period);
    const std::complex<double> got = v[first + static_cast<std::size_t>(k)];
    ASSERT_NEAR(got.real(), static_cast<double>(ref.real()), 2e-15) << period << " " << k;
    ASSERT_NEAR(got.imag(), static_cast<double>(ref.imag()), 2e-15) << period << " " << k;
  }
}

TEST(TwiddleHost, BlocksAgainstReferences) {
  for (const auto& [n, p] : {std::pair{1024, 0}, {272, 17}, {51, 17}, {1009 * 2, 1009}, {7, 0}}) {
    const std::vector<std::complex<double>> v = fft_twiddles_host(n, p);
    const int m = p == 0 ? 0 : p - 1;
    ASSERT_EQ(v.size(), static_cast<std::size_t>(n + 3 * m));
    expect_roots(v, 0, n, n);
    if (p == 0) continue;
    expect_roots(v, n, m, m);
    const int g = primitive_root(p);
    const RaderSpectrum k = rader_tables(p, g);
    for (int j = 0; j < m; ++j) {
      EXPECT_EQ(v[n + m + j], std::complex<double>(k.re[j], k.im[j]));
      // Block D: the k with g^k = j + 1 by brute force, and g^-j by its defining product.
      int dlog = -1;
      std::int64_t x = 1;
      for (int e = 0; e < m; ++e, x = x * g % p) {
        if (x == j + 1) dlog = e;
      }
      const std::complex<double> d = v[n + 2 * m + j];
      EXPECT_EQ(d.real(), static_cast<double>(dlog)) << p << " " << j;
      EXPECT_EQ(mod_pow(g, j, p) * static_cast<std::int64_t>(d.imag()) % p, 1) << p << " " << j;
    }
  }
  // Nothing is snapped: a quarter turn keeps the cosine of the rounded angle.
  const std::vector<std::complex<double>> quarter = fft_twiddles_host(1024, 0);
  EXPECT_EQ(quarter[256].real(), std::cos(256 * -6.283185307179586 * (1.0 / 1024)));
  EXPECT_NE(quarter[256].real(), 0.0);
  const std::vector<std::complex<double>> h = half_spectrum_twiddles(1024);
  ASSERT_EQ(h.size(), 256u + 512u);
  expect_roots(h, 0, 256, 512);
  expect_roots(h, 256, 512, 1024);
  EXPECT_TRUE(half_spectrum_twiddles(1).empty());
  EXPECT_EQ(half_spectrum_twiddles(2).size(), 1u);
  EXPECT_THROW(fft_twiddles_host(16, -5), std::logic_error);
}

// The block a named request of `name` with `entries` complex values returns, with no upload
// when the table already exists under that name.
devptr_t existing(const std::string& name, std::size_t bytes) {
  const long uploads = standin().calls("cuMemcpyHtoD_v2");
  const std::vector<char> junk(bytes, 0x5a);
  const devptr_t p = named_device_table(name, junk.data(), bytes);
  EXPECT_EQ(standin().calls("cuMemcpyHtoD_v2"), uploads) << name << " was not stored";
  return p;
}

TEST_F(TwiddleTables, NamesAndEntryCountsOfEveryBranch) {
  const struct {
    const char* what;
    devptr_t (*get)(int, int);
    int n, p;
    const char* name;
    std::size_t bytes;
  } cases[] = {
      {"fft pow2", [](int n, int p) { return fft_twiddle_table_f64(n, p); }, 4096, 0,
       "twf_4096_4096_8", 16 * 4096},
      {"fft rader", [](int n, int p) { return fft_twiddle_table_f64(n, p); }, 272, 17,
       "twf_272_320_8", 16 * 320},
      {"fft float", [](int n, int p) { return fft_twiddle_table_f32(n, p); }, 272, 17,
       "twf_272_1_4", 8},
      {"split pow2", [](int n, int) { return split_twiddle_table_f64(n); }, 1024, 0,
       "tws_1024_768_8", 16 * 768},
      {"split pow2 1", [](int n, int) { return split_twiddle_table_f64(n); }, 1, 0, "tws_1_0_8", 0},
      {"split odd", [](int n, int) { return split_twiddle_table_f64(n); }, 51, 0, "tws_51_150_8",
       16 * 150},
      {"split even", [](int n, int) { return split_twiddle_table_f64(n); }, 68, 0, "tws_68_116_8",
       16 * 116},
      {"split even plain", [](int n, int) { return split_twiddle_table_f64(n); }, 1000, 0,
       "tws_1000_1000_8", 16 * 1000},
      {"split float", [](int n, int) { return split_twiddle_table_f32(n); }, 1000, 0,
       "tws_1000_1_4", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const devptr_t table = c.get(c.n, c.p);
    EXPECT_EQ(existing(c.name, c.bytes), table);
  }
  // The float placeholder holds one zero entry and is shared by every p of one n.
  float zero[2] = {1, 1};
  ASSERT_EQ(memcpyDtoH(zero, fft_twiddle_table_f32(272, 17), sizeof zero), 0);
  EXPECT_EQ(zero[0], 0.0f);
  EXPECT_EQ(zero[1], 0.0f);
  EXPECT_EQ(fft_twiddle_table_f32(272, 0), fft_twiddle_table_f32(272, 17));
  EXPECT_NE(fft_twiddle_table_key(272, 0, 4), fft_twiddle_table_key(272, 17, 4));
  // The uploaded double table holds exactly the host vector.
  const std::vector<std::complex<double>> host = fft_twiddles_host(272, 17);
  std::vector<std::complex<double>> back(host.size());
  ASSERT_EQ(memcpyDtoH(back.data(), fft_twiddle_table_f64(272, 17), 16 * back.size()), 0);
  EXPECT_EQ(back, host);
}

TEST_F(TwiddleTables, KeysAreTheHashChains) {
  auto chain = [](std::uint64_t seed, std::vector<std::int64_t> values) {
    for (const std::int64_t v : values) seed = hash_combine(seed, static_cast<std::uint64_t>(v));
    return seed;
  };
  EXPECT_EQ(fft_twiddle_table_key(1024, 0, 8), chain(0x23, {1024, 8, 0x66, 0}));
  EXPECT_EQ(fft_twiddle_table_key(-3, 17, 4), chain(0x23, {-3, 4, 0x66, 17}));
  EXPECT_EQ(split_twiddle_table_key(1000, 8), chain(0x21, {1000, 8, 0x73}));
}

TEST_F(TwiddleTables, OneUploadPerKeyAndDevice) {
  const devptr_t a = fft_twiddle_table_f64(2048, 0);
  const long uploads = calls("cuMemcpyHtoD_v2");
  EXPECT_EQ(fft_twiddle_table_f64(2048, 0), a);
  EXPECT_EQ(split_twiddle_table_f64(2048), split_twiddle_table_f64(2048));
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), uploads + 1);  // the split table, once
  ensure_device(1);
  const devptr_t on1 = fft_twiddle_table_f64(2048, 0);
  EXPECT_NE(on1, a);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), uploads + 2);
  ensure_device(0);
  EXPECT_EQ(fft_twiddle_table_f64(2048, 0), a);
}

TEST_F(TwiddleTables, TwoThreadsBuildOnce) {
  devptr_t got[2] = {0, 0};
  auto ask = [&](int i) {
    ensure_device(0);
    got[i] = fft_twiddle_table_f64(8192, 0);
  };
  std::thread a(ask, 0), b(ask, 1);
  a.join();
  b.join();
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 1);
}

TEST_F(TwiddleTables, FailedCopyStoresNothing) {
  standin().fail("cuMemcpyHtoD_v2", 1, 0, 1);
  try {
    fft_twiddle_table_f64(333, 0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(test::what_of(e), "src/cuda_like/tables:61: memcpyHtoD(p, data, bytes) failed: ");
  }
  const devptr_t p = fft_twiddle_table_f64(333, 0);  // builds again
  EXPECT_NE(p, 0u);
  EXPECT_EQ(calls("cuMemcpyHtoD_v2"), 2);
  std::vector<std::complex<double>> back(333);
  ASSERT_EQ(memcpyDtoH(back.data(), p, 16 * back.size()), 0);
  EXPECT_EQ(back, fft_twiddles_host(333, 0));
}

}  // namespace
}  // namespace wispen
