// Decoders fed with images that are cut, scrambled or lie about their size: each call must end
// with an error or with the frames that exist, never read out of bounds (checked under ASan)
// and never reserve memory a tiny file cannot justify.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "audio/flac_decoder.h"
#include "audio/libav_decode.h"
#include "audio/load_dispatch.h"
#include "audio/wav_decoder.h"
#include "audio/wav_image.h"

namespace wispen::audio {
namespace {

// "fLaC" with a STREAMINFO block (2 channels, 16 bits, 44100 Hz, `total` frames), then `tail`.
Bytes make_flac_head(std::uint64_t total, const Bytes& tail) {
  Bytes b;
  // 42 is the 4-byte marker, the 4-byte block header and the 34-byte STREAMINFO body: 18 bytes in
  // `info` and 16 of MD5.
  b.reserve(42 + tail.size());
  for (unsigned char c : {'f', 'L', 'a', 'C'}) b.push_back(c);
  // 0x80 marks this as the last metadata block, of type 0, so a decoder expects audio frames right
  // where `tail` begins.
  for (unsigned char c : {0x80, 0, 0, 34}) b.push_back(c);
  // The fields are packed across bytes: 0x0A 0xC4 and the high nibble of 0x42 give the 20-bit rate
  // 0x0AC44 = 44100. The next bits hold channels minus one (1) and bits minus one (15), and the
  // low nibble of the 0xF0 byte starts the 36-bit frame count.
  const unsigned char info[18] = {0x10,
                                  0x00,
                                  0x10,
                                  0x00,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0x0A,
                                  0xC4,
                                  0x42,
                                  static_cast<unsigned char>(0xF0 | ((total >> 32) & 0xF)),
                                  static_cast<unsigned char>(total >> 24),
                                  static_cast<unsigned char>(total >> 16),
                                  static_cast<unsigned char>(total >> 8),
                                  static_cast<unsigned char>(total)};
  for (unsigned char c : info) b.push_back(c);
  for (int i = 0; i < 16; ++i) b.push_back(0);  // MD5
  for (unsigned char c : tail) b.push_back(c);
  return b;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failing image can be reproduced.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<unsigned char>(rng());
  return b;
}

// Runs every decoder entry point on the image; returns the frames of the float decode (-1 on
// error). Errors must be runtime errors; results must fit the image.
std::int64_t decode_everything(const Bytes& image) {
  const InputSource input{"image", image.data(), static_cast<std::int64_t>(image.size())};
  std::int64_t frames = -1;
  // Generic because the decoders return different result types. Only runtime errors become -1;
  // another exception, such as a failed allocation, escapes and fails the test.
  const auto check = [&](const auto& decode) {
    try {
      const auto decoded = decode();
      EXPECT_EQ(decoded.samples.size(),
                static_cast<std::size_t>(decoded.frames) * decoded.channels);
      // A 1068-byte image may give at most 8 * 1068 + 1048576 = 1057120 samples, far below the
      // billion or so that a 4 GiB claim of 32-bit samples would mean.
      EXPECT_LE(decoded.samples.size(), 8 * image.size() + (std::size_t{1} << 20));
      return decoded.frames;
    } catch (const std::runtime_error&) {
      return std::int64_t{-1};
    }
  };
  frames = check([&] { return load_wav(input, {0.0, -1.0}, OpenFailure::File); });
  check([&] { return load_wav(input, {0.01, 0.05}, OpenFailure::Buffer); });
  check([&] { return load_wav_int16(input, {0.0, -1.0}); });
  // Called outside `check`, as are the two stream info calls below, so an exception here fails the
  // test even for a broken image.
  const DecodedAudio planar = load_wav_planar(input, {0.0, -1.0});
  EXPECT_EQ(planar.samples.size(), static_cast<std::size_t>(planar.frames) * planar.channels);
  check([&] { return load_flac(input, {0.0, -1.0}, OpenFailure::File); });
  check([&] { return load_flac(input, {0.02, 1.0}, OpenFailure::Buffer); });
  wav_stream_info(input);
  flac_stream_info(input);
  return frames;
}

TEST(MalformedInput, TruncatedWavKeepsWholeFramesThatExist) {
  for (const auto& [format, bits] :
       {std::pair<std::uint16_t, std::uint16_t>{1, 16}, {1, 24}, {3, 32}, {1, 8}}) {
    const Bytes good = make_wav(format, bits, 2, 3000);
    ASSERT_EQ(decode_everything(good), 3000);
    // The cuts fall inside the header, exactly at its end (44), one byte into the data, halfway,
    // and one byte before the end, which leaves a partial last frame.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{12}, std::size_t{30},
                            std::size_t{44}, std::size_t{45}, good.size() / 2, good.size() - 1}) {
      const Bytes image(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
      const std::int64_t frames = decode_everything(image);
      const std::int64_t block = 2 * bits / 8;
      if (frames >= 0) {
        // A partial frame must not count: 16-bit stereo cut by one byte leaves 11999 data bytes,
        // and 11999 / 4 gives 2999. Cuts inside the header make the quotient negative, hence the
        // floor of 0.
        EXPECT_LE(frames, std::max<std::int64_t>(0, (static_cast<std::int64_t>(cut) - 44) / block));
      }
    }
  }
}

TEST(MalformedInput, HeaderClaimingHugeLengthReservesLittle) {
  // 4 GiB of data claimed by a 1 KiB image.
  const Bytes image = make_wav(3, 32, 8, 32, 0xFFFFFFF0u);
  EXPECT_EQ(decode_everything(image), 32);
  // The same claim with the largest channel count a header can give.
  Bytes many = make_wav(1, 16, 65535, 0, 0xFFFFFFF0u);
  // Room for three whole frames of 131070 bytes each. An error, returned as -1, also meets the
  // bound below.
  many.resize(many.size() + 65535 * 2 * 3);
  EXPECT_LE(decode_everything(many), 3);
  // All 36 bits of the frame count are set, the largest total STREAMINFO can state, with only 600
  // random bytes behind it.
  const Bytes flac = make_flac_head(0xFFFFFFFFFull, random_bytes(600, 9));
  decode_everything(flac);
}

TEST(MalformedInput, ScrambledHeadersAndRandomBytes) {
  const Bytes good = make_wav(1, 16, 2, 500);
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    Bytes image = good;
    const int flips = 1 + round % 4;
    // Offsets 0 to 47 cover the 44-byte header and the first stereo frame. Offsets may repeat, so
    // `flips` is an upper limit on the bytes changed.
    for (int f = 0; f < flips; ++f) image[rng() % 48] = static_cast<unsigned char>(rng());
    decode_everything(image);
  }
  for (unsigned seed = 0; seed < 40; ++seed) {
    Bytes image = random_bytes(200 + seed * 37, seed);
    decode_everything(image);
    // With a valid signature in place the same noise can get past the first tag check and reach
    // the parsing behind it.
    std::memcpy(image.data(), seed % 2 ? "RIFF" : "fLaC", 4);
    decode_everything(image);
    // Seed 0 states a total of 0, which in FLAC means that the length is unknown.
    decode_everything(make_flac_head(seed * 1000, random_bytes(400 + seed * 11, seed + 100)));
  }
}

TEST(MalformedInput, FfmpegOnRandomAndCutImages) {
  const Bytes good = make_wav(1, 16, 1, 2000);
  for (unsigned seed = 0; seed < 12; ++seed) {
    // Seeds 0 to 5 give noise of 64 to 1564 bytes; seeds 6 to 11 keep the first 622 to 1107 bytes
    // of a valid file, so the header is whole and the data is cut.
    Bytes image =
        seed < 6 ? random_bytes(64 + seed * 300, seed)
                 : Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(40 + seed * 97));
    try {
      const DecodedAudio decoded = libav_decode_buffer(
          image.data(), static_cast<std::int64_t>(image.size()), 0.0, -1.0, 1, 0);
      EXPECT_EQ(decoded.samples.size(),
                static_cast<std::size_t>(decoded.frames) * decoded.channels);
    } catch (const std::runtime_error& error) {
      // Searching backwards from position 0 can match only at the start, so this requires the
      // message to begin with the prefix.
      EXPECT_EQ(std::string(error.what()).rfind("wispen/libav: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace wispen::audio
