// 16-bit PCM WAV converted straight from a memory image must give exactly what dr_wav's own
// 16-bit read gives, scaled by 2^-15: for cut images, ranges, lying headers and images that
// start at an odd address (so the samples are not 2-byte aligned).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/decode_threads.h"
#include "audio/sample_convert.h"
#include "audio/wav_decoder.h"
#include "audio/wav_image.h"
#include "common/thread_setting_guard.h"

namespace wispen::audio {
namespace {

void expect_same_as_int16_read(const unsigned char* data, std::size_t size, double offset,
                               double duration) {
  const InputSource input{"image", data, static_cast<std::int64_t>(size)};
  const DecodedAudioInt16 reference = load_wav_int16(input, {offset, duration});
  const DecodedAudio decoded = load_wav(input, {offset, duration}, OpenFailure::File);
  ASSERT_EQ(decoded.channels, reference.channels);
  ASSERT_EQ(decoded.frames, reference.frames) << size << " " << offset;
  std::vector<float> expected(reference.samples.size());
  int16_to_float(reference.samples.data(), expected.data(),
                 static_cast<std::int64_t>(expected.size()));
  ASSERT_EQ(decoded.samples.size(), expected.size());
  if (!expected.empty()) {
    EXPECT_EQ(std::memcmp(decoded.samples.data(), expected.data(), expected.size() * 4), 0);
  }
}

TEST(WavS16Image, EqualsTheInt16ReadOnCutMisalignedAndLyingImages) {
  for (const std::uint16_t channels : {1, 2, 3}) {
    const Bytes good = make_wav(1, 16, channels, 5000);
    const Bytes lying = make_wav(1, 16, channels, 5000, 0xFFFFFFF0u);
    for (const Bytes* image : {&good, &lying}) {
      for (const std::size_t cut : {image->size(), image->size() - 1, image->size() / 2 + 1,
                                    std::size_t{45}, std::size_t{44}}) {
        // One byte in, so that the samples sit at odd addresses.
        std::vector<unsigned char> shifted(cut + 1);
        std::memcpy(shifted.data() + 1, image->data(), cut);
        for (const auto& [offset, duration] :
             {std::pair{0.0, -1.0}, {0.1, 0.2}, {0.3, -1.0}, {0.0, 0.0}, {9.0, 1.0}}) {
          expect_same_as_int16_read(image->data(), cut, offset, duration);
          expect_same_as_int16_read(shifted.data() + 1, cut, offset, duration);
        }
      }
    }
  }
}

TEST(WavS16Image, SplitConversionEqualsSerial) {
  const Bytes image = make_wav(1, 16, 2, 300001);
  const InputSource input{"image", image.data(), static_cast<std::int64_t>(image.size())};
  const testing::ThreadSettingGuard threads(4);
  const DecodedAudio split = load_wav(input, {.offset = 0.5}, OpenFailure::File);
  const DecodedAudio serial = load_wav(input, {.offset = 0.5, .serial = true}, OpenFailure::File);
  ASSERT_EQ(split.frames, 300001 - 4000);
  ASSERT_EQ(split.samples.size(), serial.samples.size());
  EXPECT_EQ(std::memcmp(split.samples.data(), serial.samples.data(), serial.samples.size() * 4), 0);
  expect_same_as_int16_read(image.data(), image.size(), 0.5, -1.0);
}

}  // namespace
}  // namespace wispen::audio
