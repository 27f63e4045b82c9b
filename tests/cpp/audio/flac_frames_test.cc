// dr_flac on a tiny FLAC stream built frame by frame, with one frame that cannot be decoded:
// reads end before it, and a seek back into the frame before it serves that frame's samples
// (dr_flac on its own would serve them from the failed frame's empty sample pointers).
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/dr_libs.h"
#include "audio/flac_decoder.h"

namespace wispen::audio {
namespace {

using Bytes = std::vector<unsigned char>;

// The FLAC frame checksums: CRC-8 (polynomial 0x07) and CRC-16 (0x8005), MSB first, from 0.
unsigned crc(const Bytes& data, unsigned poly, int bits) {
  const unsigned top = 1u << (bits - 1);
  const unsigned mask = (1u << bits) - 1;
  unsigned value = 0;
  for (unsigned char byte : data) {
    value ^= static_cast<unsigned>(byte) << (bits - 8);
    for (int i = 0; i < 8; ++i) value = ((value & top) ? (value << 1) ^ poly : value << 1) & mask;
  }
  return value;
}

// A stereo 16-bit 8 kHz stream of 256-sample frames whose headers carry the frame numbers
// `numbers`; in frame k both channels are CONSTANT subframes, left 1000 * (k + 1) and right
// half that, except the frames in `broken`, whose left subframe has a reserved type (so their
// right one is never reached).
Bytes make_flac(const std::vector<int>& numbers, const std::vector<int>& broken) {
  const auto frames = static_cast<std::uint64_t>(numbers.size());
  Bytes b = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 0x01, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0};
  const std::uint64_t packed = (std::uint64_t{8000} << 44) | (std::uint64_t{1} << 41) |
                               (std::uint64_t{15} << 36) | (256 * frames);
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<unsigned char>(packed >> (8 * i)));
  b.resize(b.size() + 16, 0);  // MD5 unknown
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    Bytes frame = {0xFF, 0xF8, 0x84, 0x18, static_cast<unsigned char>(numbers[k])};
    frame.push_back(static_cast<unsigned char>(crc(frame, 0x07, 8)));
    const bool is_broken = std::find(broken.begin(), broken.end(), int(k)) != broken.end();
    for (int c = 0; c < 2; ++c) {
      const auto value = static_cast<std::uint16_t>(1000 * (k + 1) >> c);
      frame.push_back(is_broken ? 0x02 : 0x00);
      frame.push_back(static_cast<unsigned char>(value >> 8));
      frame.push_back(static_cast<unsigned char>(value));
    }
    const unsigned check = crc(frame, 0x8005, 16);
    frame.push_back(static_cast<unsigned char>(check >> 8));
    frame.push_back(static_cast<unsigned char>(check));
    b.insert(b.end(), frame.begin(), frame.end());
  }
  return b;
}

// Four frames numbered in order, one of them (or none, -1) broken.
Bytes make_flac(int broken) {
  return make_flac({0, 1, 2, 3}, {broken});
}

// Sample c of frame t of make_flac's stream.
float sample_at(std::int64_t t, int c) {
  return static_cast<float>((1000 * (t / 256 + 1)) >> c) / 32768.0f;
}

TEST(FlacFrames, ReadsEndBeforeAnUndecodableFrame) {
  for (const auto& [broken, frames] : {std::pair{-1, 1024}, {2, 512}, {0, 0}}) {
    SCOPED_TRACE(broken);
    const Bytes image = make_flac(broken);
    const InputSource input{"", image.data(), static_cast<std::int64_t>(image.size())};
    const DecodedAudio decoded = load_flac(input, {0.0, -1.0}, OpenFailure::Buffer);
    ASSERT_EQ(decoded.samplerate, 8000);
    ASSERT_EQ(decoded.frames, frames);
    for (std::int64_t t = 0; t < frames; ++t) {
      ASSERT_EQ(decoded.samples[2 * t], sample_at(t, 0)) << t;
      ASSERT_EQ(decoded.samples[2 * t + 1], sample_at(t, 1)) << t;
    }
  }
}

TEST(FlacFrames, SeekBackAfterAFailedFrameServesRealSamples) {
  const Bytes image = make_flac(2);
  wispen_drflac* flac = wispen_drflac_open_memory(image.data(), image.size());
  ASSERT_NE(flac, nullptr);
  std::vector<float> out(2 * 2048);
  ASSERT_EQ(wispen_drflac_read_f32(flac, 2048, out.data()), 512u);
  // The position is now just before the failed frame, which the decoder still holds; a seek
  // 12 frames back lies inside it by the decoder's reckoning.
  if (wispen_drflac_seek(flac, 500)) {
    const std::uint64_t got = wispen_drflac_read_f32(flac, 2048, out.data());
    EXPECT_LE(got, 12u);
    for (std::uint64_t t = 0; t < got; ++t) {
      EXPECT_EQ(out[2 * t], sample_at(500, 0)) << t;
      EXPECT_EQ(out[2 * t + 1], sample_at(500, 1)) << t;
    }
  }
  wispen_drflac_close(flac);
}

TEST(FlacFrames, SeekAmongMisnumberedFramesEnds) {
  // Frame numbers out of order sent dr_flac's binary-search seek round for ever; each call may
  // now read only a few times the input, so the seek ends (succeeding or not) and reads stay
  // inside the stream.
  const Bytes image = make_flac(
      {92,  73,  85, 99, 120, 66, 47, 17,  12, 41, 43, 110, 4,  97, 12,  35,  50, 44, 116,
       32,  4,   48, 64, 54,  12, 2,  118, 36, 48, 75, 73,  12, 77, 7,   120, 58, 25, 112,
       117, 109, 73, 38, 103, 2,  31, 69,  99, 36, 74, 126, 76, 98, 124, 19,  31, 64, 112},
      {1, 3, 5, 7, 9, 12, 14, 15, 24, 28, 30, 33, 36, 37, 39, 41, 42, 45, 49, 50, 54, 56});
  for (const double offset : {3.2, 1.0, 0.5}) {
    SCOPED_TRACE(offset);
    const InputSource input{"", image.data(), static_cast<std::int64_t>(image.size())};
    const DecodedAudio decoded = load_flac(input, {offset, -1.0}, OpenFailure::Buffer);
    EXPECT_LE(decoded.frames, 57 * 256);
  }
}

}  // namespace
}  // namespace wispen::audio
