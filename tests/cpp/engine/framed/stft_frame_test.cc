// Frame geometry: frame counts and the reflect rule.
#include "engine/framed/stft_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wispen {
namespace {

TEST(FrameCount, CentredAndUncentred) {
  EXPECT_EQ(stft_frame_count(10, 5, 2, true), 5);  // padded signal of 14 samples
  // Half of n_fft is padded on each side: 10 + 2·2 = 14 samples, which gives 1 + (14 − 4)/2 = 6
  // frames.
  EXPECT_EQ(stft_frame_count(10, 4, 2, true), 6);
  EXPECT_EQ(stft_frame_count(8, 8, 3, false), 1);
  EXPECT_EQ(stft_frame_count(100, 16, 7, false), 13);
  try {
    stft_frame_count(7, 8, 1, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "input of 7 samples is shorter than n_fft with center=False");
  }
}

TEST(ReflectIndex, MirrorsWithoutRepeatingTheEdgesAndRepeatsPeriodically) {
  // The period is 2(L − 1) = 4, so position 5 reads sample 1 and position −4 reads sample 0.
  const std::int64_t want[] = {0, 1, 2, 1, 0, 1, 2, 1, 0, 1};  // L = 3, positions -4 .. 5
  for (int s = -4; s <= 5; ++s) EXPECT_EQ(reflect_index(s, 3), want[s + 4]) << s;
  EXPECT_EQ(reflect_index(-2, 10), 2);
  EXPECT_EQ(reflect_index(11, 10), 7);
  // With one sample the period 2(L − 1) is 0, so this case cannot go through a plain remainder.
  for (int s = -5; s <= 5; ++s) EXPECT_EQ(reflect_index(s, 1), 0);
}

}  // namespace
}  // namespace wispen
