// Path-choice predicates on a table of lengths, including the limits of each rule.
#include "engine/fft/length_predicates.h"

#include <gtest/gtest.h>

namespace wispen {
namespace {

// Pins the rules that choose a transform path from a length, and for Bluestein also from the row
// count, with values on both sides of each limit.
TEST(LengthPredicates, LargestPrimeFactor) {
  const struct {
    std::int32_t n, p;
  } cases[] = {{0, 1},       {1, 1},           {2, 2},       {3, 3},     {4, 2},
               {12, 3},      {1023, 31},       {4201, 4201}, {1001, 13}, {2147483647, 2147483647},
               {1 << 30, 2}, {2147483646, 331}};
  for (const auto& c : cases) EXPECT_EQ(largest_prime_factor(c.n), c.p) << c.n;
}

TEST(LengthPredicates, UseRader) {
  for (std::int32_t n : {17, 97, 257, 4201}) EXPECT_TRUE(use_rader(n)) << n;
  // 47 and 509 are prime, but 46 = 2 * 23 and 508 = 4 * 127 leave large factors for the inner
  // transform; 4201 passes because 4200 = 2³ * 3 * 5² * 7.
  for (std::int32_t n : {13, 34, 47, 509, 1, 0}) EXPECT_FALSE(use_rader(n)) << n;
}

TEST(LengthPredicates, UseBluestein) {
  // More rows count against Bluestein, and single precision tolerates more of them: 17 stops at 3
  // rows in double but is still accepted in float.
  const struct {
    std::int32_t n;
    std::int64_t rows;
    bool f64, f32;
  } cases[] = {{17, 2, true, true},     {17, 3, false, true},    {17, 5, false, false},
               {97, 1000, true, true},  {1023, 4, true, true},   {1023, 5, false, true},
               {1023, 9, false, false}, {1001, 1, false, false}, {16, 1, false, false},
               {127, 1, true, true},    {509, 100, true, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(use_bluestein_f64(c.n, c.rows), c.f64) << c.n << " x " << c.rows;
    EXPECT_EQ(use_bluestein_f32(c.n, c.rows), c.f32) << c.n << " x " << c.rows;
  }
}

TEST(LengthPredicates, IsFastLength) {
  for (std::int32_t n : {16, 18, 26, 512, 525, 1001, 1024, 30030, 59049, 1025024})
    EXPECT_TRUE(is_fast_length(n)) << n;
  // Small prime factors alone are not enough: 8 and 15 are too short, and 495 = 9 * 5 * 11 is
  // refused although the odd length 525 above is accepted.
  for (std::int32_t n : {0, 1, 8, 15, 34, 495, 511, 17 * 16, 2147483647})
    EXPECT_FALSE(is_fast_length(n)) << n;
}

// The odd fast primes have consecutive slots in ascending order; nothing else has one.
TEST(LengthPredicates, OddFastPrimeSlots) {
  const int odd[] = {3, 5, 7, 11, 13};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(odd_fast_prime_slot(odd[i]), i) << odd[i];
  for (int p : {0, 1, 2, 4, 9, 17, 19}) EXPECT_EQ(odd_fast_prime_slot(p), -1) << p;
  EXPECT_EQ(kLargestFastPrime, 13);
  // The pair differs only in the prime, 17 against 13, so the factor 32 cannot be the cause of the
  // refusal.
  EXPECT_FALSE(is_fast_length(17 * 32));
  EXPECT_TRUE(is_fast_length(13 * 32));
}

}  // namespace
}  // namespace wispen
