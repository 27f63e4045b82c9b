// Frame geometry: frame counts, the reflect rule and window loading.
#include "engine/framed/stft_frame.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wispen {
namespace {

TEST(FrameCount, CentredAndUncentred) {
  EXPECT_EQ(stft_frame_count(10, 5, 2, true), 5);  // padded signal of 14 samples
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
  const std::int64_t want[] = {0, 1, 2, 1, 0, 1, 2, 1, 0, 1};  // L = 3, positions -4 .. 5
  for (int s = -4; s <= 5; ++s) EXPECT_EQ(reflect_index(s, 3), want[s + 4]) << s;
  EXPECT_EQ(reflect_index(-2, 10), 2);
  EXPECT_EQ(reflect_index(11, 10), 7);
  for (int s = -5; s <= 5; ++s) EXPECT_EQ(reflect_index(s, 1), 0);
}

TEST(LoadWindow, ConvertsBetweenPrecisions) {
  double d[3] = {0.1, 0.2, 0.3};
  float f[3] = {0.5f, 0.25f, 0.125f};
  const std::int64_t dims[1] = {3};
  const BufferView dview{static_cast<std::int32_t>(ElementType::kF64), d, dims};
  const BufferView fview{static_cast<std::int32_t>(ElementType::kF32), f, dims};
  EXPECT_EQ(load_window_f64(dview, 2), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(load_window_f32(dview, 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(load_window_f64(fview, 3), (std::vector<double>{0.5, 0.25, 0.125}));
  EXPECT_EQ(load_window_f32(fview, 1), (std::vector<float>{0.5f}));
}

}  // namespace
}  // namespace wispen
