// The writers, levels and tag layer of the audio module at the native level, so that the
// sanitizer build runs them too: WAV and FFmpeg memory images read back by the decoders, the
// resampling writer's drain, the failed-write path of the FFmpeg writer, and seeded mutations
// of tagged images (bit flips, cuts, lying sizes) through every tag entry point.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/levels.h"
#include "audio/libav_writer.h"
#include "audio/make_writer.h"
#include "audio/resampler.h"
#include "audio/resampling_writer.h"
#include "audio/tag_access.h"
#include "audio/wav_decoder.h"
#include "audio/wav_writer.h"

namespace wispen::audio {
namespace {

std::vector<float> tone(std::int32_t channels, std::int64_t frames, double rate) {
  std::vector<float> x(static_cast<std::size_t>(channels * frames));
  for (std::int64_t i = 0; i < frames; ++i) {
    for (std::int32_t c = 0; c < channels; ++c) {
      x[i * channels + c] = static_cast<float>(0.4 * std::sin(0.05 * (c + 1) * i + 0 * rate));
    }
  }
  return x;
}

std::vector<std::uint8_t> encode(const std::string& container, std::int32_t channels,
                                 std::int64_t frames, const std::string& subtype = "") {
  const std::vector<float> x = tone(channels, frames, 48000);
  auto writer = make_writer(container, "", true, channels, 48000, subtype, 0, -1, "");
  writer->write(x.data(), frames);
  writer->close();
  return writer->take_bytes();
}

TEST(WavWriter, FloatImageDecodesExactly) {
  const std::vector<float> x = tone(3, 1001, 48000);
  const std::vector<std::uint8_t> image = encode("wav", 3, 1001, "FLOAT");
  ASSERT_EQ(image.size(), 44 + x.size() * 4);
  const InputSource input{"", image.data(), static_cast<std::int64_t>(image.size())};
  const DecodedAudio decoded = load_wav(input, DecodeOptions{}, OpenFailure::Buffer);
  ASSERT_EQ(decoded.frames, 1001);
  ASSERT_EQ(decoded.channels, 3);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(decoded.samples[i], x[i]) << i;
}

TEST(WavWriter, StatesAndMessages) {
  WavWriter writer("", 1, 8000, "PCM_24", true, "");
  const float x[3] = {0.5f, -0.5f, 1.0f};
  writer.write(x, 3);
  writer.close();
  writer.close();
  EXPECT_THROW(writer.write(x, 1), std::runtime_error);
  EXPECT_EQ(writer.take_bytes().size(), 44u + 9u + 1u);  // odd data gets its pad byte
  try {
    WavWriter bad("", 0, 8000, "", true, "");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wispen/wav-write: bad parameters");
  }
}

TEST(WavWriter, RefusesDataPastTheRiffLimit) {
  // 64 MiB blocks of float samples into /dev/null: the block that would pass 4 GiB of data is
  // refused instead of being written with silently clamped sizes.
  const std::vector<float> block(std::size_t{16} << 20, 0.0f);
  WavWriter writer("/dev/null", 1, 48000, "FLOAT", false, "/dev/null");
  int written = 0;
  try {
    for (; written < 70; ++written)
      writer.write(block.data(), static_cast<std::int64_t>(block.size()));
    FAIL() << "no limit";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wispen/wav-write: data exceeds the 4 GiB RIFF limit");
  }
  EXPECT_EQ(written, 63);
}

TEST(LibavWriter, SmallWritesEqualOneWrite) {
  const std::vector<float> x = tone(2, 5000, 48000);
  const std::vector<std::uint8_t> whole = encode("flac", 2, 5000);
  auto writer = make_writer("flac", "", true, 2, 48000, "", 0, -1, "");
  for (std::int64_t i = 0; i < 5000; i += 7) {
    writer->write(x.data() + i * 2, std::min<std::int64_t>(7, 5000 - i));
  }
  writer->close();
  EXPECT_EQ(writer->take_bytes(), whole);
}

TEST(LibavWriter, FailedFileWriteThenCloseIsSafe) {
  // /dev/full takes the header into FFmpeg's buffer and fails every flush; the writer must
  // report the failure and close without touching memory it does not own.
  const std::vector<float> x = tone(2, 200000, 48000);
  bool failed = false;
  try {
    LibavWriter writer("out.flac", false, 2, 48000, 0, -1, "/dev/full");
    for (int i = 0; i < 20; ++i) writer.write(x.data() + i * 20000, 10000);
    writer.close();
  } catch (const std::runtime_error&) {
    failed = true;
  }
  EXPECT_TRUE(failed);
}

TEST(ResamplingWriter, DrainsEverything) {
  const std::int64_t frames = 48000;
  const std::vector<float> x = tone(2, frames, 48000);
  auto inner = make_writer("wav", "", true, 2, 16000, "FLOAT", 0, -1, "");
  ResamplingWriter writer(std::move(inner), 2, 16000.0 / 48000.0,
                          make_soxr(48000, 16000, 2, parse_res_type("soxr_hq")));
  for (std::int64_t i = 0; i < frames; i += 1000) writer.write(x.data() + i * 2, 1000);
  writer.close();
  const std::vector<std::uint8_t> image = writer.take_bytes();
  const std::int64_t out_frames = static_cast<std::int64_t>(image.size() - 44) / 8;
  EXPECT_NEAR(static_cast<double>(out_frames), 16000.0, 2.0);
}

TEST(Levels, PercentileAndGates) {
  EXPECT_DOUBLE_EQ(sorted_percentile({1, 2, 3, 4, 5}, 0.5), 3.0);
  EXPECT_DOUBLE_EQ(sorted_percentile({1, 2}, 0.95), 1.95);
  EXPECT_DOUBLE_EQ(sorted_percentile({7}, 0.1), 7.0);
  const std::vector<float> silence(48000, 0.0f);
  EXPECT_EQ(integrated_loudness(silence.data(), 48000, 1, 48000),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(loudness_range_lu(silence.data(), 48000, 1, 48000), 0.0);
  double peak = 0, rms = 0;
  peak_and_rms(silence.data(), 0, peak, rms);
  EXPECT_EQ(peak, 0.0);
  EXPECT_EQ(rms, 0.0);
}

// A tagged image of the container: tags with two values, a cover.
std::vector<std::uint8_t> tagged_image(const std::string& container) {
  const std::vector<std::uint8_t> plain = encode(container, 2, 4800);
  TagFile file = TagFile::open_buffer(plain.data(), plain.size());
  file.write_properties({{"title", "Song"}, {"artist", "A"}, {"album", "Record"}});
  const std::vector<std::uint8_t> tagged = file.image();
  // Each entry point opens its own file; a second save through one reference is not a case.
  TagFile again = TagFile::open_buffer(tagged.data(), tagged.size());
  const std::string picture = "\xff\xd8\xff\xe0picture-bytes-of-some-length";
  again.write_front_cover(reinterpret_cast<const unsigned char*>(picture.data()), picture.size(),
                          "image/jpeg", "front");
  return again.image();
}

class TagImages : public ::testing::TestWithParam<const char*> {};

TEST_P(TagImages, RoundTripAndMutations) {
  const std::vector<std::uint8_t> image = tagged_image(GetParam());
  {
    const TagFile file = TagFile::open_buffer(image.data(), image.size());
    const TagMap tags = file.read_properties();
    EXPECT_EQ(tags.at("title"), "Song");
    EXPECT_EQ(tags.at("album"), "Record");
    const CoverArt art = file.read_front_cover();
    EXPECT_EQ(art.mime, "image/jpeg");
    EXPECT_EQ(art.data.size(), 32u);
  }
  std::mt19937 random(12345);
  int opened = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes = image;
    switch (round % 3) {
      case 0:  // bit flips in the first few kilobytes, where the tags are
        for (int k = 0; k < 1 + static_cast<int>(random() % 8); ++k) {
          bytes[random() % std::min<std::size_t>(bytes.size(), 4096)] ^=
              static_cast<std::uint8_t>(1u << (random() % 8));
        }
        break;
      case 1:  // a cut
        bytes.resize(4 + random() % (bytes.size() - 4));
        break;
      default: {  // a lying 32-bit size or length field
        const std::size_t at = random() % std::min<std::size_t>(bytes.size() - 4, 2048);
        const std::uint32_t value = (round & 4) ? 0xFFFFFFF0u : random();
        for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
      }
    }
    try {
      TagFile file = TagFile::open_buffer(bytes.data(), bytes.size());
      ++opened;
      file.read_properties();
      file.read_front_cover();
      file.write_properties({{"title", "x"}, {"artist", ""}});
      file.image();
      TagFile other = TagFile::open_buffer(bytes.data(), bytes.size());
      other.write_front_cover(bytes.data(), 16, "image/png", "");
      other.image();
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_GT(opened, 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, TagImages,
                         ::testing::Values("mp3", "flac", "ogg", "opus", "ipod"));

// An Ogg image cut inside the page that holds its comment header: the page's header claims
// more bytes than the image holds, and a save that rewrites the page must fail without
// reaching past the image (which the sanitizer build checks) instead of moving the bytes after
// the page by a negative count.
TEST(TagImages, OggPageClaimingBytesPastTheEndIsNotSaved) {
  for (const char* container : {"ogg", "opus"}) {
    const std::vector<std::uint8_t> image = tagged_image(container);
    const std::string capture(image.begin(), image.end());
    const std::size_t second_page = capture.find("OggS", 4);
    ASSERT_NE(second_page, std::string::npos) << container;
    // The 27-byte page header and its segment table, then a few bytes of the page's body.
    const std::size_t segments = image[second_page + 26];
    const std::size_t cut = second_page + 27 + segments + 8;
    ASSERT_LT(cut, image.size()) << container;
    const std::vector<std::uint8_t> bytes(image.begin(), image.begin() + cut);
    const std::string picture(300, 'p');
    try {
      TagFile file = TagFile::open_buffer(bytes.data(), bytes.size());
      EXPECT_THROW(file.write_front_cover(reinterpret_cast<const unsigned char*>(picture.data()),
                                          picture.size(), "image/png", "cut"),
                   std::runtime_error)
          << container;
      TagFile other = TagFile::open_buffer(bytes.data(), bytes.size());
      EXPECT_THROW(other.write_properties({{"title", picture}}), std::runtime_error) << container;
    } catch (const std::runtime_error&) {
      // Refused when opened: nothing to save.
    }
  }
}

}  // namespace
}  // namespace wispen::audio
