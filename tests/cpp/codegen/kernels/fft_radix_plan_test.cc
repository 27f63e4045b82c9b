// Radix lists, Rader scratch, shared-memory budgets, four-step splits and strides: the worked
// examples as tables, then properties over every length up to 65536 against brute force.
#include "codegen/kernels/fft_radix_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace wispen {
namespace {

// Tries each b from 2 up to c - 1, so the cost grows with c; 289 is rejected at b = 17.
bool brute_prime(int c) {
  if (c < 2) return false;
  for (int b = 2; b < c; ++b) {
    if (c % b == 0) return false;
  }
  return true;
}

TEST(FftRadixPlan, Pow2SplitTable) {
  const struct {
    int n;
    RadixList radices;
  } cases[] = {{2, {2}},
               {16, {16}},
               {32, {8, 4}},
               {64, {8, 8}},
               {128, {16, 8}},
               {256, {16, 16}},
               {512, {8, 8, 8}},
               {1024, {16, 8, 8}},
               {2048, {16, 16, 8}},
               {4096, {16, 16, 16}},
               {8192, {16, 8, 8, 8}},
               {16384, {16, 16, 8, 8}},
               {65536, {16, 16, 16, 16}},
               {131072, {16, 16, 8, 8, 8}}};
  for (const auto& c : cases) {
    // The exponent is the count of trailing zero bits: 8192 gives 13, split as 4 + 3 + 3 + 3 into
    // {16, 8, 8, 8}. The general factorization must return the same list for powers of two, where
    // plain greedy would give {16, 2} for 32 rather than {8, 4}.
    EXPECT_EQ(pow2_radix_split(std::countr_zero(static_cast<unsigned>(c.n))), c.radices) << c.n;
    int leftover = 0;
    EXPECT_EQ(factorize_fft_radices(c.n, false, leftover), c.radices) << c.n;
    EXPECT_EQ(leftover, 1);
  }
  EXPECT_TRUE(pow2_radix_split(0).empty());
  EXPECT_TRUE(pow2_radix_split(-3).empty());
}

TEST(FftRadixPlan, FactorizeTable) {
  // The candidates are tried from large to small: 96 gives 16, then 6 gives 3 and 2. What no
  // candidate divides is appended whole and reported as leftover, prime or not: 51 leaves 17,
  // while 289 = 17 * 17 stays one entry.
  const struct {
    int n;
    bool allow25;
    RadixList radices;
    int leftover;
  } cases[] = {
      {96, false, {16, 3, 2}, 1},
      {100, false, {5, 5, 4}, 1},
      {100, true, {25, 4}, 1},
      {720, false, {16, 9, 5}, 1},
      {1000, false, {8, 5, 5, 5}, 1},
      {1000, true, {25, 8, 5}, 1},
      {625, false, {5, 5, 5, 5}, 1},
      {625, true, {25, 25}, 1},
      {1331, false, {11, 11, 11}, 1},
      {51, false, {3, 17}, 17},
      {289, false, {289}, 289},
      {323, false, {323}, 323},
      {1, false, {}, 1},
      {2, false, {2}, 1},
      {13, false, {13}, 1},
      {17, false, {17}, 17},
      {7, true, {7}, 1},
  };
  for (const auto& c : cases) {
    int leftover = -1;
    EXPECT_EQ(factorize_fft_radices(c.n, c.allow25, leftover), c.radices) << c.n;
    EXPECT_EQ(leftover, c.leftover) << c.n;
  }
}

TEST(FftRadixPlan, PrimeFactorizeTable) {
  // The primes 7, 5, 3 and 2 come out first, in that order, and larger ones follow in rising
  // order. A last prime still standing is both the final factor and the leftover: 2310 = 210 * 11
  // reports 11, but 121 is used up by 11 twice and reports 1.
  const struct {
    int n;
    std::vector<int> factors;
    int leftover;
  } cases[] = {{360, {5, 3, 3, 2, 2, 2}, 1}, {2310, {7, 5, 3, 2, 11}, 11},
               {1292, {2, 2, 17, 19}, 19},   {1, {}, 1},
               {121, {11, 11}, 1},           {2147483647, {2147483647}, 2147483647}};
  for (const auto& c : cases) {
    int leftover = -1;
    EXPECT_EQ(prime_factorize(c.n, leftover), c.factors) << c.n;
    EXPECT_EQ(leftover, c.leftover) << c.n;
  }
}

// A length below 1 is a caller's bug: refused instead of looping forever.
TEST(FftRadixPlan, LengthBelowOneIsRefused) {
  for (const int n : {0, -1, -1024}) {
    int leftover = 7;
    EXPECT_THROW(factorize_fft_radices(n, false, leftover), std::logic_error) << n;
    EXPECT_THROW(prime_factorize(n, leftover), std::logic_error) << n;
    // The size queries do not throw for the same lengths; they answer 0.
    EXPECT_EQ(rader_scratch_elems(n), 0);
    EXPECT_EQ(largest_rader_prime(n), 0);
  }
}

TEST(FftRadixPlan, RaderScratchAndBytesTable) {
  // Scratch is (n / p)(p + 1) for a prime leftover p: 51 needs 3 * 18 = 54 and 272 needs 16 * 18 =
  // 288. For 289 the leftover is not prime, so both answers are 0.
  const struct {
    int n, scratch, prime;
  } cases[] = {{17, 18, 17}, {51, 54, 17},   {7919, 7920, 7919}, {289, 0, 0},
               {1000, 0, 0}, {272, 288, 17}, {1, 0, 0},          {13, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(rader_scratch_elems(c.n), c.scratch) << c.n;
    EXPECT_EQ(largest_rader_prime(c.n), c.prime) << c.n;
  }
  EXPECT_EQ(fft_smem_bytes(1000, Precision::kFloat), 8000);
  EXPECT_EQ(fft_smem_bytes(1000, Precision::kHalf), 4000);
  EXPECT_EQ(fft_smem_bytes(1000, Precision::kDouble), 16000);
  // Scratch counts towards the bytes: (17 + 18) elements of 8 bytes make 280.
  EXPECT_EQ(fft_smem_bytes(17, Precision::kFloat), 280);
}

// Lengths whose counts pass the int range saturate instead of wrapping (2^30 double elements
// are 2^34 bytes; 2^31 - 1 is prime, so its scratch alone passes the range), so no budget
// check can mistake them for small transforms.
TEST(FftRadixPlan, CountsPastTheIntRangeSaturate) {
  constexpr int kMax = std::numeric_limits<int>::max();
  EXPECT_EQ(fft_smem_bytes(1 << 30, Precision::kDouble), kMax);
  // 2^28 * 8 is 2^31, one past the largest int, while 2^27 * 8 in the next check still fits.
  EXPECT_EQ(fft_smem_bytes(1 << 28, Precision::kFloat), kMax);
  EXPECT_EQ(fft_smem_bytes(1 << 27, Precision::kFloat), 1 << 30);
  EXPECT_EQ(fft_smem_bytes((1 << 27) - 1, Precision::kHalf), 4 * ((1 << 27) - 1));
  EXPECT_EQ(rader_scratch_elems(kMax), kMax);
  EXPECT_EQ(fft_smem_bytes(kMax, Precision::kHalf), kMax);
  const Precision prec = Precision::kDouble;
  const unsigned budget = 1u << 30;
  EXPECT_FALSE((fft_fits_smem{prec, budget})(1 << 30));
}

// Every length up to 65536: the radices multiply to n, only the last can be a Rader prime, the
// scratch is (n/p)(p + 1) for that prime, and both radix lists agree on the product.
TEST(FftRadixPlan, RadixListPropertiesForEveryLength) {
  for (int n = 1; n <= 65536; ++n) {
    for (const bool allow25 : {false, true}) {
      int leftover = 0;
      const RadixList r = factorize_fft_radices(n, allow25, leftover);
      std::int64_t product = 1;
      for (std::size_t i = 0; i < r.size(); ++i) {
        product *= r[i];
        if (i + 1 < r.size()) {
          ASSERT_TRUE(r[i] <= 16 || r[i] == 25) << n;
        }
      }
      ASSERT_EQ(product, n);
      // n = 1 has an empty list; its leftover of 1 settles the test before back() is reached.
      ASSERT_TRUE(leftover == 1 || leftover == r.back()) << n;
    }
    int leftover = 0;
    const RadixList r = factorize_fft_radices(n, false, leftover);
    // Primes up to 13 are plain radices and need no scratch, and a composite leftover such as 289
    // has no Rader prime.
    const int p = (leftover > 13 && brute_prime(leftover)) ? leftover : 0;
    ASSERT_EQ(largest_rader_prime(n), p) << n;
    ASSERT_EQ(rader_scratch_elems(n), p == 0 ? 0 : (n / p) * (p + 1)) << n;
  }
}

// The split is the largest divisor n1 <= sqrt(n) whose halves both fit, found by brute force,
// for every length up to 65536, each precision and several budgets.
TEST(FftRadixPlan, FourStepSplitAgainstBruteForce) {
  for (const Precision prec : {Precision::kHalf, Precision::kFloat, Precision::kDouble}) {
    // A budget of 0 fits nothing, so the expected split is {0, 0} throughout.
    for (const unsigned budget : {0u, 4096u, 49152u, 98304u}) {
      // Indexed by length, so 65537 entries are needed and entry 0 is unused.
      std::vector<char> fit(65537);
      for (int n = 1; n <= 65536; ++n) {
        fit[n] =
            static_cast<std::uint64_t>(complex_elem_bytes(prec)) * (n + rader_scratch_elems(n)) <=
            budget;
      }
      const auto fits = [&](int n) { return fit[n] != 0; };
      const fft_fits_smem predicate{prec, budget};
      for (int n = 1; n <= 65536; ++n) {
        ASSERT_EQ(predicate(n), fits(n)) << n;
        const auto [n1, n2] = four_step_split(n, prec, budget);
        std::pair<int, int> expect{0, 0};
        // Lengths that fit need no split, and below 4 there is no divisor pair of at least 2 each;
        // both expect {0, 0}.
        if (n > 3 && !fits(n)) {
          for (int m = 2; static_cast<std::int64_t>(m) * m <= n; ++m) {
            // m rises, so a later hit overwrites an earlier one and the largest m up to sqrt(n)
            // remains.
            if (n % m == 0 && fits(m) && fits(n / m)) expect = {m, n / m};
          }
        }
        ASSERT_EQ(n1, expect.first) << n << " " << budget;
        ASSERT_EQ(n2, expect.second) << n << " " << budget;
      }
    }
  }
}

TEST(FftRadixPlan, FourStepSplitExamples) {
  // 1024 float elements take 8192 bytes, exactly the budget, so they fit and are not split. 65537
  // is prime and has no divisors to split into.
  const struct {
    int n;
    Precision prec;
    unsigned budget;
    int n1, n2;
  } cases[] = {
      {65536, Precision::kFloat, 98304, 256, 256}, {32768, Precision::kDouble, 49152, 128, 256},
      {12288, Precision::kDouble, 49152, 96, 128}, {3, Precision::kDouble, 0, 0, 0},
      {1024, Precision::kFloat, 8192, 0, 0},       {65537, Precision::kFloat, 49152, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(four_step_split(c.n, c.prec, c.budget), std::make_pair(c.n1, c.n2)) << c.n;
  }
}

TEST(FftRadixPlan, SmallRadixSplitTable) {
  // The first factor e lies in [lo, hi] and the others must divide it: 96 takes 12, and the
  // remaining 8 becomes 4 * 2 since 8 does not divide 12. 720 and 105 fail because e would need
  // all of their primes, at least 30 and 105, and 4913 = 17^3 because later factors stop at 16.
  const struct {
    int n, lo, hi;
    bool found;
    std::vector<int> sequence;
  } cases[] = {{96, 5, 12, true, {12, 4, 2}},
               {1000, 5, 12, true, {10, 10, 10}},
               {200, 5, 12, true, {10, 10, 2}},
               {3125, 5, 25, true, {25, 5, 5, 5}},
               {384, 6, 6, true, {6, 2, 2, 2, 2, 2, 2}},
               {17, 5, 25, true, {17}},
               {720, 5, 25, false, {}},
               {105, 5, 25, false, {}},
               {4913, 5, 25, false, {}}};
  for (const auto& c : cases) {
    int e = -7;
    std::vector<int> seq{-7};
    EXPECT_EQ(find_split_with_small_radices(c.n, c.lo, c.hi, e, seq), c.found) << c.n;
    if (c.found) {
      EXPECT_EQ(seq, c.sequence) << c.n;
      EXPECT_EQ(e, c.sequence.front());
    } else {
      EXPECT_EQ(e, -7);  // untouched on failure
      EXPECT_EQ(seq, std::vector<int>{-7});
    }
  }
}

// Every factor after e divides e and is at most 16, and the factors multiply back to n.
TEST(FftRadixPlan, SmallRadixSplitPropertiesForEveryLength) {
  for (int n = 1; n <= 65536; ++n) {
    int e = 0;
    std::vector<int> seq;
    if (!find_split_with_small_radices(n, 5, 25, e, seq)) continue;
    std::int64_t product = 1;
    for (const int f : seq) product *= f;
    ASSERT_EQ(product, n);
    ASSERT_EQ(seq.front(), e);
    ASSERT_GE(e, 5);
    ASSERT_LE(e, 25);
    // Starts at 1 because e itself may exceed 16, as 25 does.
    for (std::size_t i = 1; i < seq.size(); ++i) {
      ASSERT_EQ(e % seq[i], 0) << n;
      ASSERT_LE(seq[i], 16) << n;
      ASSERT_GE(seq[i], 2) << n;
    }
  }
}

TEST(FftRadixPlan, StridesAndPrefixProducts) {
  EXPECT_EQ(exchange_row_stride(256, 8, true), 256 + 32 + 32);
  EXPECT_EQ(exchange_row_stride(256, 8, false), 512);
  EXPECT_EQ(exchange_row_stride(15, 4, true), 15 + 3 - 3 + 32 + 1);  // odd rounds up to even
  EXPECT_EQ(exchange_or_padded_stride(256, 100, 8, true), 256 + 32 + 32);
  EXPECT_EQ(exchange_or_padded_stride(256, 100, 8, false), 100 + 6 + 1);
  // Entry i is the product of the radices before it, so the full product 96 is absent.
  EXPECT_EQ(radix_prefix_products({16, 3, 2}), (std::vector<int>{1, 16, 48}));
  EXPECT_TRUE(radix_prefix_products({}).empty());
  // Compares addresses: repeated calls must return the same list object, not a fresh copy.
  EXPECT_EQ(&fft_radix_candidates(false), &fft_radix_candidates(false));
  EXPECT_EQ(fft_radix_candidates(false), (std::vector<int>{16, 13, 11, 9, 8, 7, 5, 4, 3, 2}));
  EXPECT_EQ(fft_radix_candidates(true), (std::vector<int>{25, 16, 13, 11, 9, 8, 7, 5, 4, 3, 2}));
}

}  // namespace
}  // namespace wispen
