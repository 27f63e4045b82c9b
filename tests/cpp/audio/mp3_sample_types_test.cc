// The MP3 decoder's two outputs against each other (run under ASan+UBSan too): the float
// decode keeps every sample's full precision, the int16 decode rounds the same samples to
// 16 bits, so each int16 sample is its float sample x 32768 rounded to the nearest step
// (halves either way) and clipped to the int16 range, over the same frames, whole and in a range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/mp3_decoder.h"

namespace wispen::audio {
namespace {

std::vector<unsigned char> seed_image() {
  std::ifstream file(std::string(WISPEN_FUZZ_SEEDS) + "/fuzz_mp3/stereo.00", std::ios::binary);
  std::vector<unsigned char> seed((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (!seed.empty()) seed.erase(seed.begin());  // the fuzz target's range byte
  return seed;
}

TEST(Mp3SampleTypes, Int16IsTheFloatDecodeRounded) {
  const std::vector<unsigned char> image = seed_image();
  ASSERT_GT(image.size(), 1000u);
  const InputSource input{"seed.mp3", image.data(), static_cast<std::int64_t>(image.size())};
  struct Case {
    double offset;
    double duration;
  };
  for (const Case c : {Case{0.0, -1.0}, Case{0.013, 0.05}}) {
    DecodeOptions options;
    options.offset = c.offset;
    options.duration = c.duration;
    const DecodedAudio f = load_mp3(input, options, OpenFailure::Buffer);
    const DecodedAudioInt16 s = load_mp3_int16(input, options);
    ASSERT_GT(f.frames, 0);
    ASSERT_EQ(s.frames, f.frames);
    ASSERT_EQ(s.channels, f.channels);
    ASSERT_EQ(s.samples.size(), f.samples.size());
    double peak = 0.0;
    std::size_t between_steps = 0;
    for (std::size_t i = 0; i < f.samples.size(); ++i) {
      const double unclipped = static_cast<double>(f.samples[i]) * 32768.0;
      const double scaled = std::clamp(unclipped, -32768.0, 32767.0);
      ASSERT_LE(std::fabs(s.samples[i] - scaled), 0.5) << "sample " << i << " at " << c.offset;
      peak = std::max(peak, std::fabs(scaled));
      between_steps += unclipped != std::nearbyint(unclipped);
    }
    EXPECT_GT(peak, 1000.0);  // a decode with signal in it, not silence
    // Full precision: nearly every float sample lies between two 16-bit steps.
    EXPECT_GT(between_steps, f.samples.size() * 9 / 10);
  }
}

}  // namespace
}  // namespace wispen::audio
