// The lane logarithm of the float flatness: within a few ulp of logf on positive normal values,
// and exactly logf on the values the polynomial does not cover (zero, negatives, subnormals,
// infinity, NaN), so a zero bin gives -inf wherever it falls in a row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/features/spectral_stats.h"
#include "engine/simd/cephes_log8.h"

namespace wispen {
namespace {

TEST(LaneLogf, AgreesWithLogfOnSpecialValues) {
  const float cases[] = {0.0f,
                         -0.0f,
                         -1.0f,
                         -1e-30f,
                         1e-40f,
                         std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};
  for (float v : cases) {
    const float want = std::log(v), got = lane_logf(v);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << v;
    } else {
      EXPECT_EQ(got, want) << v;
    }
  }
}

TEST(LaneLogf, WithinTwoUlpOfTheDoubleLogarithmOnNormalValues) {
  for (float v = std::numeric_limits<float>::min(); v < 3e38f; v *= 1.37f) {
    const double want = std::log(static_cast<double>(v));
    const float got = lane_logf(v);
    const double ulp =
        std::nextafter(static_cast<float>(want), INFINITY) - static_cast<float>(want);
    EXPECT_LE(std::abs(got - want), 2 * std::abs(ulp) + 1e-45) << v;
  }
}

TEST(LaneLogf, EightLanesGiveTheScalarPolynomialsResults) {
  float in[8], out[8];
  int n = 0;
  for (float v = std::numeric_limits<float>::min(); v < 3e38f; v *= 1.113f) {
    in[n++] = v;
    if (n == 8) {
      ASSERT_TRUE(simd::cephes_log8(in, out));
      for (int q = 0; q < 8; ++q) EXPECT_EQ(out[q], lane_logf(in[q])) << in[q];
      n = 0;
    }
  }
  const float special[8] = {1.0f, 0.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
  EXPECT_FALSE(simd::cephes_log8(special, out));
}

TEST(FloatFlatness, ZeroBinGivesZeroInsideABlockAndInTheTail) {
  for (int zero_at : {0, 5, 7, 9}) {
    float row[10];
    for (int k = 0; k < 10; ++k) row[k] = 1.0f + 0.1f * static_cast<float>(k);
    row[zero_at] = 0.0f;
    float out = -1;
    spectral_plane<float>(row, 1, 10, {SpectralStat::kFlatness, 1.0f, 2.0f, 0.0f, 0.5f}, &out);
    EXPECT_EQ(out, 0.0f) << zero_at;
  }
}

}  // namespace
}  // namespace wispen
