// The framing body's grouping: which frames go direct (read in place) and which are copied
// with reflect padding, how groups are cut, and that both modes yield the same spectra.
#include "engine/framed/frame_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine/framed/stft.h"
#include "engine/framed/stft_frame.h"

namespace wispen {
namespace {

// The fields the tests look at, copied out of each FrameGroup so that they can be checked after
// the framing call has returned.
struct Group {
  std::int64_t first;
  std::int32_t count;
  bool direct;
};

// begin and end count frames across the whole batch, not within one signal: two signals are
// covered by the range 0 to 2 * frames.
std::vector<Group> groups_of(const FramedSignal<double>& sig, std::int64_t begin,
                             std::int64_t end) {
  std::vector<Group> groups;
  stft_frame_rows_f64(sig, begin, end, [&](const FrameGroup<double>& g) {
    groups.push_back({g.first_item, g.count, g.direct});
  });
  return groups;
}

// A sine on a slow slope, so that neighbouring stretches differ and a frame read from the wrong
// position shows up in its spectrum.
std::vector<double> ramp(std::int64_t n) {
  std::vector<double> x(n);
  for (std::int64_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * i) + 0.01 * i;
  return x;
}

// With no padding every frame lies inside its signal, so no group may fall back to copying,
// including around the step from the first signal to the second.
TEST(FramingBody, InsideFramesOfAFastLengthGoDirectInFullGroups) {
  const std::int32_t n_fft = 1024, hop = 256;
  const std::vector<double> x = ramp(2 * 40000);
  const std::vector<double> w(n_fft, 1.0);
  const std::int64_t frames = stft_frame_count(40000, n_fft, hop, false);
  const FramedSignal<double> sig{x.data(), 2, 40000, frames, n_fft, hop, 0, w.data()};
  const std::int32_t rows = frame_workspace_f64(n_fft)->rows_per_task;
  ASSERT_TRUE(rfft_fast_path_ok(frame_workspace_f64(n_fft)));
  const auto groups = groups_of(sig, 0, 2 * frames);
  // next is the frame expected to open the following group. Comparing it with each first_item
  // rules out gaps, overlaps and reordering, and its final value shows that the range was used up.
  std::int64_t next = 0;
  for (const Group& g : groups) {
    EXPECT_TRUE(g.direct);
    EXPECT_EQ(g.first, next);
    EXPECT_LE(g.count, rows);
    next += g.count;
  }
  EXPECT_EQ(next, 2 * frames);
}

TEST(FramingBody, EdgeFramesAreCopiedAndEndTheirGroup) {
  const std::int32_t n_fft = 1024, hop = 256;
  const std::vector<double> x = ramp(10000);
  const std::vector<double> w(n_fft, 1.0);
  const std::int64_t frames = stft_frame_count(10000, n_fft, hop, true);
  // Padding is half a frame, so frame f begins at 256 * f - 512: frames 0 and 1 at -512 and -256,
  // and frame 2 at 0, the first that can be read in place.
  const FramedSignal<double> sig{x.data(), 1, 10000, frames, n_fft, hop, n_fft / 2, w.data()};
  const auto groups = groups_of(sig, 0, frames);
  // Frames 0 and 1 start before the signal; the last frames end after it.
  ASSERT_GE(groups.size(), 3u);
  EXPECT_FALSE(groups.front().direct);
  EXPECT_EQ(groups.front().count, 2);
  EXPECT_TRUE(groups[1].direct);
  EXPECT_EQ(groups[1].first, 2);
  EXPECT_FALSE(groups.back().direct);
  // The counts must add up to all frames, so that cutting groups at the edges drops or repeats
  // none.
  std::int64_t covered = 0;
  for (const Group& g : groups) covered += g.count;
  EXPECT_EQ(covered, frames);
}

// The choice depends on the length as well as the position: these frames need no padding, yet all
// are copied. The range starts at frame 3 so that a nonzero begin is tried too.
TEST(FramingBody, LengthsWithoutTheFastTransformAreAlwaysCopied) {
  const std::int32_t n_fft = 34, hop = 8;
  const std::vector<double> x = ramp(5000);
  const std::vector<double> w(n_fft, 1.0);
  const std::int64_t frames = stft_frame_count(5000, n_fft, hop, false);
  const FramedSignal<double> sig{x.data(), 1, 5000, frames, n_fft, hop, 0, w.data()};
  for (const Group& g : groups_of(sig, 3, frames)) EXPECT_FALSE(g.direct);
}

// Long-double DFT of one windowed frame read with reflection.
std::vector<std::complex<long double>> reference_frame(const std::vector<double>& x,
                                                       const std::vector<double>& w,
                                                       std::int64_t start) {
  const std::int64_t n = static_cast<std::int64_t>(w.size());
  std::vector<std::complex<long double>> out(n / 2 + 1);
  for (std::int64_t k = 0; k <= n / 2; ++k) {
    std::complex<long double> sum = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      // Reducing j * k modulo n before the division keeps the angle within one turn, where sine
      // and cosine lose no accuracy to a large argument. With n = 256, j = 200 and k = 100, 20000
      // becomes 32.
      const long double angle = -2 * std::numbers::pi_v<long double> * (j * k % n) / n;
      const long double v =
          x[reflect_index(start + j, static_cast<std::int64_t>(x.size()))] * (long double)w[j];
      sum += v * std::complex<long double>(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

// Frame 0 starts at -128 and needs reflected samples, while frame 5 covers samples 372 to 627 and
// lies wholly inside. Both are held to the same reference and bound.
TEST(StftKernel, DirectAndCopiedFramesAgreeWithTheDft) {
  const std::int32_t n_fft = 256, hop = 100;
  const std::vector<double> x = ramp(3000);
  std::vector<double> w(n_fft);
  // The cosine is divided by n_fft, not n_fft - 1, which makes this the periodic Hann window.
  for (int j = 0; j < n_fft; ++j) w[j] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / n_fft);
  const std::int64_t frames = stft_frame_count(3000, n_fft, hop, true);
  std::vector<std::complex<double>> out(frames * (n_fft / 2 + 1));
  stft_kernel_f64(x.data(), 1, 3000, w.data(), n_fft, hop, true, 0, 0.0, out.data());
  for (std::int64_t f : {std::int64_t{0}, std::int64_t{5}, frames - 1}) {
    const auto want = reference_frame(x, w, f * hop - n_fft / 2);
    for (int k = 0; k <= n_fft / 2; ++k) {
      // Spectra are stored frame after frame, each with n_fft / 2 + 1 = 129 bins.
      const std::complex<double> got = out[f * (n_fft / 2 + 1) + k];
      EXPECT_NEAR(got.real(), (double)want[k].real(), 1e-11) << f << " " << k;
      EXPECT_NEAR(got.imag(), (double)want[k].imag(), 1e-11) << f << " " << k;
    }
  }
}

// With a batch of 0 the input may be null, and the output must stay as it was; the sentinel would
// show a write to its first element.
TEST(StftKernel, EmptyBatchWritesNothing) {
  double sentinel = 7.0;
  const std::vector<double> w(16, 1.0);
  stft_kernel_f64(nullptr, 0, 100, w.data(), 16, 4, true, 2, 0.0, &sentinel);
  EXPECT_EQ(sentinel, 7.0);
}

}  // namespace
}  // namespace wispen
