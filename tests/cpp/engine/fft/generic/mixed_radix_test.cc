// The generic mixed-radix driver: radix lists, where the result lands, and whole transforms of
// lane blocks against FFTW's long-double build for lengths that exercise every kind of stage
// (fixed kernels, Rader primes, direct-DFT primes) in both precisions and directions.

#include "engine/fft/generic/mixed_radix.h"

#include <gtest/gtest.h>

#include "engine/fft/twiddles.h"
#include "engine/lane_reference.h"

namespace wispen {
namespace {

using test::LaneBlock;

// Checks how a length is split into radices, which of two blocks ends up with the result, and the
// values themselves. Transforms run through mixed_radix_transform(), which factors n, takes the
// twiddle table of n and passes blocks a and b to the driver of the right precision. The stages
// alternate between the blocks, so a caller must use the returned flag to find the output and must
// copy the input beforehand if it needs it later. The final test calls the direct stage alone.
TEST(MixedRadixFactors, Examples) {
  // The order matters as well as the product. Powers of two come first, as 16s, then 4, then 2:
  // 2048 = 16 * 16 * 4 * 2. Pairs of fives and threes merge into 25 and 9, and a 25 precedes a
  // single 3 (150), while a single 5 follows it (30). Length 1 has no stages.
  const std::pair<int, std::vector<int>> cases[] = {{1, {}},
                                                    {2, {2}},
                                                    {8, {4, 2}},
                                                    {96, {16, 2, 3}},
                                                    {150, {2, 25, 3}},
                                                    {1000, {4, 2, 25, 5}},
                                                    {27, {9, 3}},
                                                    {105, {3, 5, 7}},
                                                    {94, {2, 47}},
                                                    {1024, {16, 16, 4}},
                                                    {2048, {16, 16, 4, 2}},
                                                    {17, {17}},
                                                    {4851, {9, 7, 7, 11}},
                                                    {6, {2, 3}},
                                                    {30, {2, 3, 5}},
                                                    {961, {31, 31}}};
  for (const auto& [n, want] : cases) EXPECT_EQ(mixed_radix_factors(n), want) << "n=" << n;
}

// Returns true when the result is in b and false when it is in a. Both blocks are work space, and
// aux starts empty on each call, so no scratch contents carry over between transforms.
template <class Real>
bool mixed_radix_transform(LaneBlock<Real>& a, LaneBlock<Real>& b, int n, bool inverse) {
  AlignedVector<Real> aux;
  auto radices = mixed_radix_factors(n);
  const auto* tw = twiddle_table(n).data();
  if constexpr (sizeof(Real) == 8) {
    return mixed_radix_fft_f64(a.re.data(), a.im.data(), b.re.data(), b.im.data(), n, radices, tw,
                               inverse, &aux);
  } else {
    return mixed_radix_fft_f32(a.re.data(), a.im.data(), b.re.data(), b.im.data(), n, radices, tw,
                               inverse, &aux);
  }
}

TEST(MixedRadix, ResultBlockIsParityOfRadixCount) {
  // Each stage moves the data to the other block, so an odd count ends in b: 30 = 2 * 3 * 5 takes
  // three stages, while 8 = 4 * 2 takes two and returns to a.
  const std::pair<int, bool> cases[] = {{1, false}, {2, true},  {6, false}, {8, false},
                                        {30, true}, {96, true}, {47, true}};
  for (auto [n, in_b] : cases) {
    auto a = LaneBlock<double>::random(n, n), b = LaneBlock<double>(n);
    auto input = a.re;
    EXPECT_EQ(mixed_radix_transform(a, b, n, false), in_b) << "n=" << n;
    if (n == 1) {
      EXPECT_EQ(a.re, input);
    }  // the one-point transform is the identity
  }
}

// Compares each output with a reference taken from the saved input, since a may have been
// overwritten by then. Checking every third lane limits the number of long-double reference
// transforms.
template <class Real>
void check_mixed_radix_lengths(const std::vector<int>& lengths) {
  for (int n : lengths) {
    for (bool inverse : {false, true}) {
      // Adding inverse to the seed gives the two directions different data.
      auto a = LaneBlock<Real>::random(n, 31 * n + inverse), b = LaneBlock<Real>(n);
      auto input = a;
      const bool in_b = mixed_radix_transform(a, b, n, inverse);
      // A reference, so the block that holds the result is read without copying it.
      const LaneBlock<Real>& out = in_b ? b : a;
      for (int lane = 0; lane < LaneBlock<Real>::kLanes; lane += 3) {
        auto want = test::fftw_dft(input.lane(lane), inverse ? 1 : -1);
        auto got = out.lane_values(lane);
        EXPECT_LT(test::relative_error(got.data(), want), test::tolerance<Real>())
            << "n=" << n << " inverse=" << inverse << " lane=" << lane;
      }
    }
  }
}

// Fixed radices and their mixtures, Rader primes (17 on the radix-16 route, others through
// inner transforms, also after earlier stages), primes served by the direct stage.
const std::vector<int> kLengths = {2,  3,  4,   5,    7,           9,      11,   13,   16,  25,
                                   12, 60, 81,  128,  250,         495,    1000, 17,   19,  23,
                                   29, 37, 97,  257,  34,          51,     85,   289,  47,  94,
                                   59, 83, 141, 2209, 3 * 17 * 16, 7 * 29, 1024, 4096, 675, 1001};

// Among these lengths 289 = 17 * 17 and 2209 = 47 * 47 repeat a large prime, so that its stage
// also runs on the output of an earlier one with real twiddles.
TEST(MixedRadix, MatchesFftwDouble) {
  check_mixed_radix_lengths<double>(kLengths);
}
TEST(MixedRadix, MatchesFftwFloat) {
  check_mixed_radix_lengths<float>(kLengths);
}

// Neither direction scales, so the round trip multiplies the input by n, and the tolerance grows
// with n to match.
TEST(MixedRadix, ForwardThenInverseGivesNTimesInput) {
  for (int n : {30, 94, 97, 400}) {
    auto a = LaneBlock<double>::random(n, n), b = LaneBlock<double>(n);
    auto input = a;
    bool in_b = mixed_radix_transform(a, b, n, false);
    // After an odd number of stages the data is in b, so the second call gets the blocks swapped
    // and its flag refers to a; the negation turns it back. For n = 30 the forward result is in b,
    // the second call returns true, and the output is found in a.
    bool back_in_b =
        in_b ? !mixed_radix_transform(b, a, n, true) : mixed_radix_transform(a, b, n, true);
    const auto& out = back_in_b ? b : a;
    for (size_t i = 0; i < input.re.size(); ++i) {
      ASSERT_NEAR(out.re[i], n * input.re[i], 1e-12 * n) << "n=" << n;
      ASSERT_NEAR(out.im[i], n * input.im[i], 1e-12 * n) << "n=" << n;
    }
  }
}

// Runs radix 47 at span 2, which is the last stage of 94 = 2 * 47 and so has a single group.
TEST(MixedRadix, GenericStageUsesExactAuxSize) {
  const int n = 94;
  auto src = LaneBlock<float>::random(n, 5), dst = LaneBlock<float>(n);
  AlignedVector<float> aux;
  lane_generic_radix_stage_f32(src.re.data(), src.im.data(), dst.re.data(), dst.im.data(), n, 47, 2,
                               twiddle_table(n).data(), n, false, &aux);
  // The vector was empty before the call, so the stage itself must size it, to exactly 34 * 47 =
  // 1598 floats.
  EXPECT_EQ(aux.size(), 34u * 47);
  auto want = test::reference_stage(src.lane(9), 47, 2, false);
  auto got = dst.lane_values(9);
  EXPECT_LT(test::relative_error(got.data(), want), 1e-5);
}

}  // namespace
}  // namespace wispen
