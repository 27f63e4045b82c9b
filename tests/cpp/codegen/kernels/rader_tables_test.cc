// Modular powers, primitive roots, the Rader kernel spectrum and the twiddle-table
// registration, against brute-force and long-double references.
#include "codegen/kernels/rader_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "codegen/cuda_backend.h"

namespace wispen {
namespace {

bool is_prime(int c) {
  if (c < 2) return false;
  for (std::int64_t b = 2; b * b <= c; ++b) {
    if (c % b == 0) return false;
  }
  return true;
}

// Reference power by repeated multiplication in 128 bits, reduced each step.
int slow_pow(std::int64_t a, int e, int m) {
  std::int64_t r = 1 % m;
  const std::int64_t base = ((a % m) + m) % m;
  for (int i = 0; i < e; ++i) r = static_cast<std::int64_t>(static_cast<__int128>(r) * base % m);
  return static_cast<int>(r);
}

TEST(RaderTables, ModPowTable) {
  EXPECT_EQ(mod_pow(3, 0, 17), 1);
  EXPECT_EQ(mod_pow(20, 1, 17), 3);
  EXPECT_EQ(mod_pow(5, -2, 17), 1);
  EXPECT_EQ(mod_pow(-3, 3, 17), slow_pow(-3, 3, 17));
  // Moduli near 2^31, where a 32-bit square overflows: exponents small enough for the slow
  // reference, and Fermat's little theorem for a large exponent.
  for (const int m : {46337, 46349, 65521, 2147483629, 2147483647}) {
    for (const int a : {2, 3, 46340, 65535, 2147483646, 1234567891}) {
      for (const int e : {1, 2, 3, 17, 1000}) {
        EXPECT_EQ(mod_pow(a, e, m), slow_pow(a, e, m)) << a << "^" << e << " mod " << m;
      }
      if (is_prime(m) && a % m != 0) {
        EXPECT_EQ(mod_pow(a, m - 1, m), 1) << a << " " << m;
      }
    }
  }
}

// The smallest g whose powers reach every nonzero residue, for every prime below 10000.
TEST(RaderTables, PrimitiveRootAgainstOrderSearch) {
  EXPECT_EQ(primitive_root(17), 3);
  EXPECT_EQ(primitive_root(19), 2);
  EXPECT_EQ(primitive_root(23), 5);
  EXPECT_EQ(primitive_root(97), 5);
  EXPECT_EQ(primitive_root(2), 2);
  for (int p = 3; p < 10000; ++p) {
    if (!is_prime(p)) continue;
    int expect = 0;
    for (int g = 2; g < p && expect == 0; ++g) {
      int order = 1;
      for (std::int64_t x = g; x != 1; x = x * g % p) ++order;
      if (order == p - 1) expect = g;
    }
    ASSERT_EQ(primitive_root(p), expect) << p;
  }
}

// K against a long-double DFT of b built from the definition; K_0 is the sum of the nontrivial
// P-th roots of unity, -1.
TEST(RaderTables, SpectrumAgainstDirectDft) {
  for (const int p : {17, 19, 23, 97, 257, 1009}) {
    const int g = primitive_root(p);
    const int n = p - 1;
    const RaderSpectrum k = rader_tables(p, g);
    ASSERT_EQ(static_cast<int>(k.re.size()), n);
    ASSERT_EQ(static_cast<int>(k.im.size()), n);
    const long double pi2 = 2.0L * std::numbers::pi_v<long double>;
    std::vector<std::complex<long double>> b(n);
    const int ginv = mod_pow(g, p - 2, p);
    for (int m = 0; m < n; ++m) b[m] = std::polar(1.0L, -pi2 * mod_pow(ginv, m, p) / p);
    double max_abs = 0.0;
    std::vector<std::complex<long double>> ref(n);
    for (int q = 0; q < n; ++q) {
      for (int m = 0; m < n; ++m) ref[q] += std::polar(1.0L, -pi2 * ((1LL * q * m) % n) / n) * b[m];
      max_abs = std::max(max_abs, static_cast<double>(std::abs(ref[q])));
    }
    for (int q = 0; q < n; ++q) {
      EXPECT_NEAR(k.re[q], static_cast<double>(ref[q].real()), 1e-13 * max_abs) << p << " " << q;
      EXPECT_NEAR(k.im[q], static_cast<double>(ref[q].imag()), 1e-13 * max_abs) << p << " " << q;
    }
    EXPECT_NEAR(k.re[0], -1.0, 1e-12);
    EXPECT_NEAR(k.im[0], 0.0, 1e-12);
  }
}

TEST(RaderTables, RegistrationByPrecision) {
  const struct {
    Precision prec;
    int n;
    RadixList radices;
    std::vector<std::pair<int, std::string>> tables;
  } cases[] = {
      {Precision::kDouble, 272, {16, 17}, {{272, "tw"}, {16, "(tw + 272)"}}},
      {Precision::kDouble, 51, {3, 17}, {{51, "tw"}, {16, "(tw + 51)"}}},
      {Precision::kDouble, 1024, {16, 8, 8}, {{1024, "tw"}}},
      {Precision::kDouble, 289, {289}, {{289, "tw"}}},  // composite leftover: no Rader table
      {Precision::kFloat, 272, {16, 17}, {}},
      {Precision::kHalf, 272, {16, 17}, {}},
  };
  const codegen::Backend& dialect = codegen::cuda_backend();
  for (const auto& c : cases) {
    codegen::KernelBody body(c.prec, dialect);
    register_fft_twiddle_tables(body, c.prec, c.n, "tw", c.radices);
    ASSERT_EQ(body.tables.size(), c.tables.size()) << c.n;
    for (std::size_t i = 0; i < c.tables.size(); ++i) {
      EXPECT_EQ(body.tables[i].n, c.tables[i].first);
      EXPECT_EQ(body.tables[i].name, c.tables[i].second);
    }
  }
}

}  // namespace
}  // namespace wispen
