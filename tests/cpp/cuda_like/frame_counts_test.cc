// Frame counts, output lengths, element counts and kernel key pieces: worked cases with the
// messages in the order callers see them.
#include "cuda_like/ops/frame_counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_like/ops/kernel_keys.h"

namespace wispen {
namespace {

// Pins the shape arithmetic and the key text with literal values, so a changed formula, limit or
// message shows up as a failed comparison. Refusals go through error_of, which runs a callable and
// returns the text of the std::exception it throws, so one comparison checks both that a call is
// refused and with which words. Where an input breaks two rules, the expected text also fixes
// which check runs first.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(FrameCounts, PaddedCountAndItsChecksInOrder) {
  // The pad counts on both sides: 10 + 2 * 8 = 26 samples, and (26 - 16) / 4 + 1 = 3 frames.
  EXPECT_EQ(padded_frame_count(10, 16, 4, 8, "stft"), 3);
  EXPECT_EQ(padded_frame_count(16, 16, 4, 0, "mel"), 1);
  EXPECT_EQ(padded_frame_count(22050, 2048, 512, 1024, "stft"), 44);
  struct Refused {
    std::int64_t length;
    std::int32_t n_fft, hop, pad;
    const char* message;
  };
  // The second row breaks both the pad and the hop rule, and the pad message must win. With pad 0
  // the pad rule does not apply, so length 0 is reported as too short. The last row is over the
  // limit only once padded: 2^31 - 16 + 2 * 8 = 2^31.
  const Refused cases[] = {
      {8, 16, 4, 8, "stft: signal length must exceed pad for reflect padding"},
      {8, 16, 0, 8, "stft: signal length must exceed pad for reflect padding"},
      {15, 16, 4, 0, "stft: signal too short for n_fft"},
      {0, 1, 4, 0, "stft: signal too short for n_fft"},
      {100, 16, 0, 8, "stft: hop must be at least 1"},
      {100, 16, -3, 0, "stft: hop must be at least 1"},
      {100, 0, 4, 0, "stft: n_fft must be at least 1"},
      {std::int64_t{1} << 31, 16, 4, 0, "stft: signal too long"},
      {(std::int64_t{1} << 31) - 16, 16, 4, 8, "stft: signal too long"},
  };
  for (const Refused& c : cases) {
    EXPECT_EQ(error_of([&] { padded_frame_count(c.length, c.n_fft, c.hop, c.pad, "stft"); }),
              c.message)
        << c.length << " " << c.n_fft << " " << c.hop << " " << c.pad;
  }
  EXPECT_EQ(padded_frame_count(std::numeric_limits<std::int32_t>::max(), 1, 1, 0, "mel"),
            std::numeric_limits<std::int32_t>::max());
}

TEST(FrameCounts, RmsCount) {
  EXPECT_EQ(rms_frame_count(0, 2048, 512, true), 1);
  EXPECT_EQ(rms_frame_count(2048, 2048, 512, false), 1);
  // An odd n_fft pads 1023 on each side, one short of 2047 in total, hence the 10000 - 1.
  EXPECT_EQ(rms_frame_count(10000, 2047, 100, true), (10000 - 1) / 100 + 1);
  EXPECT_EQ(error_of([] { rms_frame_count(100, 2048, 512, false); }),
            "input of 100 samples is shorter than n_fft with center=False");
  EXPECT_EQ(error_of([] { rms_frame_count(100, 2048, 0, true); }), "rms: hop must be at least 1");
  EXPECT_EQ(error_of([] { rms_frame_count(100, 0, 4, true); }), "rms: n_fft must be at least 1");
}

TEST(FrameCounts, IstftOutputLength) {
  EXPECT_EQ(istft_output_length(10, 8, 2, true, 0), 18);
  // Overlap-add gives 8 + 9 * 2 = 26 samples. A requested length trims only the leading 4, so 100
  // is capped at 22, while length 0 trims both ends to 18.
  EXPECT_EQ(istft_output_length(10, 8, 2, true, 100), 22);
  EXPECT_EQ(istft_output_length(10, 8, 2, true, 5), 5);
  EXPECT_EQ(istft_output_length(10, 8, 2, false, 0), 26);
  EXPECT_EQ(error_of([] { istft_output_length(1 << 20, 4096, 4096, false, 0); }),
            "istft: signal too long");
}

TEST(FrameCounts, CheckedNumel) {
  const std::vector<std::int64_t> empty;
  EXPECT_EQ(checked_numel(empty), 1u);
  EXPECT_EQ(checked_numel(std::vector<std::int64_t>{3, 0, 5}), 0u);
  EXPECT_EQ(checked_numel(std::vector<std::int64_t>{1 << 20, 1 << 20, 1 << 23}),
            std::uint64_t{1} << 63);
  // A zero dimension must not end the scan early, or the -1 after it would pass.
  EXPECT_EQ(error_of([] {
              checked_numel(std::vector<std::int64_t>{0, -1});
            }),
            "array dimension must be non-negative");
  // The first three factors multiply to 2^64, which wraps to 0 in 64 bits, so the overflow has to
  // be caught before the product is used.
  EXPECT_THROW(checked_numel(std::vector<std::int64_t>{1 << 20, 1 << 20, 1 << 24, 2}),
               std::overflow_error);
  EXPECT_EQ(error_of([] {
              checked_numel(std::vector<std::int64_t>{1 << 30, 1 << 30, 1 << 30});
            }),
            "array size overflows");
}

TEST(KernelKeys, PiecesJoinSignedDecimals) {
  EXPECT_EQ(key_part1(0), "0");
  EXPECT_EQ(key_part1(-17), "-17");
  EXPECT_EQ(key_parts3(-1, 0, 7), "-1_0_7");
  EXPECT_EQ(key_parts4(64, 128, 2, 1), "64_128_2_1");
  // The magnitude of the smallest int32 does not fit in an int32, so negating it before printing
  // would overflow.
  EXPECT_EQ(key_parts4(std::numeric_limits<std::int32_t>::min(), -2, 3, 4), "-2147483648_-2_3_4");
  EXPECT_EQ(key_parts5(2048, 512, -7, 1024, 2), "2048_512_-7_1024_2");
  EXPECT_EQ(key_parts6(1, 2, 3, 4, 5, 6), "1_2_3_4_5_6");
  EXPECT_EQ(key_parts6(-1, -2, -3, -4, -5, -6), "-1_-2_-3_-4_-5_-6");
}

}  // namespace
}  // namespace wispen
