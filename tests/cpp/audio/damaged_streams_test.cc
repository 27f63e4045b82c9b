// WAV streams whose headers and blocks disagree with their bytes: ADPCM blocks with header
// fields outside the codec's tables, float samples that are not numbers, and frame counts no
// data backs. Every decode path must give the same frames, read nothing out of bounds (checked
// under ASan+UBSan), and report no more frames than the input holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/wav_decoder.h"
#include "audio/wav_image.h"

namespace wispen::audio {
namespace {

constexpr std::uint16_t kMsAdpcm = 2;
constexpr std::uint16_t kImaAdpcm = 0x11;

InputSource image_input(const Bytes& image) {
  return InputSource{"image", image.data(), static_cast<std::int64_t>(image.size())};
}

// A mono ADPCM WAV of `blocks` blocks of `block_align` bytes whose block `bad` (if any) carries
// an out-of-range table index (MS-ADPCM predictor 9, IMA step index 90). Nibbles are zero, so
// every sample stays the block header's.
Bytes make_adpcm(std::uint16_t tag, std::uint16_t block_align, int blocks, int bad) {
  Bytes b;
  put_tag(b, "RIFF");
  put_u32(b, 36 + static_cast<std::uint32_t>(block_align * blocks));
  put_tag(b, "WAVE");
  put_tag(b, "fmt ");
  put_u32(b, 16);
  put_u16(b, tag);
  put_u16(b, 1);
  put_u32(b, 8000);
  put_u32(b, 4000);
  put_u16(b, block_align);
  put_u16(b, 4);
  put_tag(b, "data");
  put_u32(b, static_cast<std::uint32_t>(block_align * blocks));
  for (int k = 0; k < blocks; ++k) {
    const std::size_t start = b.size();
    const auto level = static_cast<std::uint16_t>(100 * (k + 1));
    if (tag == kMsAdpcm) {
      b.push_back(k == bad ? 9 : 0);  // predictor index
      put_u16(b, 16);                 // delta
      put_u16(b, level);              // sample 1
      put_u16(b, level);              // sample 2
    } else {
      put_u16(b, level);               // predictor
      b.push_back(k == bad ? 90 : 0);  // step index
      b.push_back(0);
    }
    b.resize(start + block_align, 0);
  }
  return b;
}

TEST(DamagedStreams, AdpcmBlocksGiveTheSameFramesOnEveryPath) {
  struct Case {
    const char* name;
    std::uint16_t tag;
    std::uint16_t block_align;
    int blocks;
    int bad;
    std::int64_t frames;
    std::int64_t info_frames;
  };
  // MS-ADPCM: 2 + 2 * 57 = 116 frames a block; the stream ends before a bad block (the decoder
  // would go on with coefficients read past its tables). IMA: 1 + 2 * 32 = 65 frames a block;
  // the decoder skips a bad block and goes on with the next one.
  const Case cases[] = {
      {"ms clean", kMsAdpcm, 64, 5, -1, 580, 580},  {"ms bad 2", kMsAdpcm, 64, 5, 2, 232, 232},
      {"ms bad 0", kMsAdpcm, 64, 5, 0, 0, 0},       {"ima clean", kImaAdpcm, 36, 5, -1, 325, 325},
      {"ima bad 2", kImaAdpcm, 36, 5, 2, 260, 325},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = make_adpcm(c.tag, c.block_align, c.blocks, c.bad);
    const InputSource input = image_input(image);
    const DecodedAudio as_file = load_wav(input, {0.0, -1.0}, OpenFailure::File);
    const DecodedAudio as_bytes = load_wav(input, {0.0, -1.0}, OpenFailure::Buffer);
    const DecodedAudioInt16 as_int16 = load_wav_int16(input, {0.0, -1.0});
    EXPECT_EQ(as_file.frames, c.frames);
    EXPECT_EQ(as_bytes.frames, c.frames);
    ASSERT_EQ(as_int16.frames, c.frames);
    EXPECT_EQ(wav_stream_info(input).frames, c.info_frames);
    for (std::int64_t i = 0; i < c.frames; ++i) {
      ASSERT_EQ(as_file.samples[i], as_int16.samples[i] / 32768.0f) << i;
      ASSERT_EQ(as_bytes.samples[i], as_file.samples[i]) << i;
    }
  }
}

TEST(DamagedStreams, LongDamagedAdpcmIsNotSplit) {
  // 2100 blocks of 65 frames: long enough for the split decode, with a skipped block early on.
  const Bytes image = make_adpcm(kImaAdpcm, 36, 2100, 700);
  const InputSource input = image_input(image);
  const DecodedAudio split = load_wav(input, {0.0, -1.0}, OpenFailure::File);
  const DecodedAudio serial = load_wav(input, {0.0, -1.0}, OpenFailure::Buffer);
  ASSERT_EQ(serial.frames, 2099 * 65);
  ASSERT_EQ(split.frames, serial.frames);
  EXPECT_EQ(std::memcmp(split.samples.data(), serial.samples.data(),
                        sizeof(float) * static_cast<std::size_t>(serial.frames)),
            0);
}

// A float WAV (32- or 64-bit samples) holding `values`.
template <class Sample>
Bytes make_float_wav(const std::vector<double>& values) {
  Bytes b = make_wav(3, 8 * sizeof(Sample), 1, static_cast<std::uint32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto sample = static_cast<Sample>(values[i]);
    std::memcpy(b.data() + 44 + i * sizeof(Sample), &sample, sizeof(Sample));
  }
  return b;
}

TEST(DamagedStreams, FloatSamplesToInt16IncludingNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // dr_wav's rule: (int)((clamp(x, -1, 1) + 1) * 32767.5) - 32768; NaN gives -32768.
  const std::vector<double> values = {nan, -nan, inf, -inf, 1.0, -1.0, 2.5, -7.0, 0.0, 0.5, -0.5};
  const std::vector<std::int16_t> expected = {-32768, -32768, 32767, -32768, 32767, -32768,
                                              32767,  -32768, -1,    16383,  -16385};
  for (const Bytes& image : {make_float_wav<float>(values), make_float_wav<double>(values)}) {
    const DecodedAudioInt16 decoded = load_wav_int16(image_input(image), {0.0, -1.0});
    ASSERT_EQ(decoded.frames, static_cast<std::int64_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(decoded.samples[i], expected[i]) << "value " << values[i];
    }
  }
}

// An RF64 image of 480 bytes (100 stereo 16-bit frames) whose ds64 chunk claims `data_bytes`
// of samples and `frames` frames.
Bytes make_rf64(std::uint64_t data_bytes, std::uint64_t frames) {
  Bytes b;
  const auto put_u64 = [&](std::uint64_t v) {
    put_u32(b, static_cast<std::uint32_t>(v));
    put_u32(b, static_cast<std::uint32_t>(v >> 32));
  };
  put_tag(b, "RF64");
  put_u32(b, 0xFFFFFFFFu);
  put_tag(b, "WAVE");
  put_tag(b, "ds64");
  put_u32(b, 28);
  put_u64(472);
  put_u64(data_bytes);
  put_u64(frames);
  put_u32(b, 0);
  put_tag(b, "fmt ");
  put_u32(b, 16);
  put_u16(b, 1);
  put_u16(b, 2);
  put_u32(b, 8000);
  put_u32(b, 32000);
  put_u16(b, 4);
  put_u16(b, 16);
  put_tag(b, "data");
  put_u32(b, 0xFFFFFFFFu);
  b.resize(480, 0x11);
  return b;
}

TEST(DamagedStreams, FrameCountsAreBoundedByTheData) {
  struct Case {
    const char* name;
    Bytes image;
    std::int64_t frames;
  };
  const Case cases[] = {
      {"rf64 claiming 2^38 frames", make_rf64(400, std::uint64_t{1} << 38), 100},
      {"rf64 claiming 2^40 bytes", make_rf64(std::uint64_t{1} << 40, 0), 100},
      {"rf64 sound", make_rf64(400, 0), 100},
      {"rf64 claiming fewer", make_rf64(400, 60), 60},
      {"riff claiming 4 GiB", make_wav(1, 16, 2, 100, 0xFFFFFFF0u), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InputSource input = image_input(c.image);
    EXPECT_EQ(wav_stream_info(input).frames, c.frames);
    EXPECT_EQ(load_wav(input, {0.0, -1.0}, OpenFailure::Buffer).frames, c.frames);
    // An offset inside the claim but past the data starts at the end, not at frame 0.
    EXPECT_EQ(load_wav(input, {1.0, -1.0}, OpenFailure::Buffer).frames, 0);
  }
}

}  // namespace
}  // namespace wispen::audio
