// The two-chunk decode of a whole MP3 against the serial decode of the same image (run under
// ASan+UBSan too): a long stream made by repeating the frames of the committed fuzz seed, so
// its middle lies in frames whose bit reservoir spans a repetition.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/mp3_decoder.h"
#include "audio/mp3_gapless.h"
#include "common/thread_settings.h"

namespace wispen::audio {
namespace {

std::vector<unsigned char> long_stream() {
  std::ifstream file(std::string(WISPEN_FUZZ_SEEDS) + "/fuzz_mp3/stereo.00", std::ios::binary);
  std::vector<unsigned char> seed((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (seed.size() < 2) return {};
  seed.erase(seed.begin());  // the fuzz target's range byte
  const Mp3Gapless gapless = parse_mp3_gapless(seed.data(), static_cast<std::int64_t>(seed.size()));
  std::vector<unsigned char> image(seed.begin(), seed.end());
  const auto audio = seed.begin() + gapless.audio_start;
  while (image.size() < 200 * seed.size()) image.insert(image.end(), audio, seed.end());
  return image;
}

TEST(Mp3Chunks, WholeDecodeEqualsTheSerialOne) {
  const std::vector<unsigned char> image = long_stream();
  ASSERT_FALSE(image.empty());
  const InputSource input{"long.mp3", image.data(), static_cast<std::int64_t>(image.size())};
  const std::int32_t before = thread_setting.exchange(2);
  DecodeOptions options;
  const DecodedAudio split = load_mp3(input, options, OpenFailure::File);
  options.serial = true;
  const DecodedAudio serial = load_mp3(input, options, OpenFailure::File);
  thread_setting.exchange(before);
  ASSERT_GE(serial.frames, 131072);
  EXPECT_EQ(mp3_stream_info(input).frames, serial.frames);
  ASSERT_EQ(split.frames, serial.frames);
  ASSERT_EQ(split.channels, serial.channels);
  for (std::size_t i = 0; i < serial.samples.size(); ++i) {
    ASSERT_EQ(split.samples[i], serial.samples[i]) << "sample " << i;
  }
}

}  // namespace
}  // namespace wispen::audio
