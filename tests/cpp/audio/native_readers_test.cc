// The built-in stream readers against the whole-input decoders, on the fuzz targets' committed
// seeds (WAV formats, FLAC, MP3 with ID3v2, Info/LAME tags, cuts and splices) and a long MP3
// made from one of them (also run under ASan+UBSan): a stream read in uneven pieces is the
// serial decode, seeks land on its frames, and an input that does not open gives the stream's
// one error.
#include "audio/native_readers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "audio/container_sniff.h"
#include "audio/flac_decoder.h"
#include "audio/mp3_decoder.h"
#include "audio/mp3_gapless.h"
#include "audio/temp_file.h"
#include "audio/wav_decoder.h"

namespace wispen::audio {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The serial whole decode of an image by the decoder of its container.
DecodedAudio decode_whole(const Bytes& image, ContainerKind kind) {
  const InputSource input{"image", image.data(), static_cast<std::int64_t>(image.size())};
  DecodeOptions options;
  options.serial = true;
  if (kind == ContainerKind::Mp3) return load_mp3(input, options, OpenFailure::Buffer);
  if (kind == ContainerKind::Flac) return load_flac(input, options, OpenFailure::Buffer);
  return load_wav(input, options, OpenFailure::Buffer);
}

std::vector<float> read_in_pieces(NativeReader& reader) {
  const std::int64_t pieces[] = {1, 1000, 4097, 65536};
  std::vector<float> got;
  std::vector<float> piece(static_cast<std::size_t>(reader.channels) * 65536);
  for (int i = 0;; ++i) {
    const std::int64_t want = pieces[i % 4];
    const std::int64_t n = reader.read(piece.data(), want);
    got.insert(got.end(), piece.begin(), piece.begin() + n * reader.channels);
    if (n < want) return got;
  }
}

// Seed images of the fuzz targets (their first byte selects a range there: dropped here).
std::vector<std::pair<std::string, Bytes>> seed_images() {
  std::vector<std::pair<std::string, Bytes>> images;
  for (const char* target : {"fuzz_wav", "fuzz_flac", "fuzz_mp3"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(WISPEN_FUZZ_SEEDS) / target)) {
      if (entry.path().extension() != ".00") continue;
      Bytes bytes = read_bytes(entry.path());
      if (bytes.size() < 2) continue;
      bytes.erase(bytes.begin());
      images.emplace_back(std::string(target) + "_" + entry.path().stem().string(),
                          std::move(bytes));
    }
  }
  return images;
}

TEST(NativeReaders, StreamsAreTheSerialDecodeOfEverySeed) {
  const auto images = seed_images();
  ASSERT_GE(images.size(), 15u);
  std::size_t compared = 0;
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    const ContainerKind kind =
        sniff_container_bytes(image.data(), static_cast<std::int64_t>(image.size()));
    DecodedAudio whole;
    try {
      whole = decode_whole(image, kind);
    } catch (const std::runtime_error&) {
      whole.channels = 0;
    }
    const std::string path = write_temp(image, "wispen_stream_" + name);
    std::unique_ptr<NativeReader> reader;
    try {
      reader = open_stream_reader(path, 0);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "wispen/stream: cannot open " + path);
    }
    std::remove(path.c_str());
    if (!reader || kind > ContainerKind::Flac) continue;  // FFmpeg's own reader is tested apart
    ASSERT_EQ(reader->channels, whole.channels);
    EXPECT_EQ(reader->samplerate, whole.samplerate);
    // The length is the header's claim (or unknown): a cut stream ends before it.
    EXPECT_TRUE(reader->frames >= whole.frames || reader->frames == -1);
    if (kind == ContainerKind::Mp3) {
      EXPECT_EQ(reader->frames, whole.frames);
    }
    const std::vector<float> got = read_in_pieces(*reader);
    EXPECT_EQ(got, std::vector<float>(whole.samples.begin(), whole.samples.end()));
    EXPECT_EQ(reader->read(nullptr, 0), 0);
    ++compared;
  }
  std::printf("%zu of %zu seeds streamed\n", compared, images.size());
  EXPECT_GE(compared, images.size() - 4);
}

// A long MP3: the frames of the stereo seed repeated (after its ID3v2 and Info/LAME frames),
// so seeks cross many frames whose bit reservoir reaches into the previous one.
TEST(NativeReaders, Mp3SeeksLandOnTheSequentialFrames) {
  Bytes seed = read_bytes(fs::path(WISPEN_FUZZ_SEEDS) / "fuzz_mp3" / "stereo.00");
  ASSERT_GT(seed.size(), 1u);
  seed.erase(seed.begin());
  const Mp3Gapless gapless = parse_mp3_gapless(seed.data(), static_cast<std::int64_t>(seed.size()));
  Bytes image(seed.begin(), seed.end());
  while (image.size() < 40 * seed.size()) {
    image.insert(image.end(), seed.begin() + gapless.audio_start, seed.end());
  }
  const DecodedAudio whole = decode_whole(image, ContainerKind::Mp3);
  ASSERT_GT(whole.frames, 20000);
  const std::string path = write_temp(image, "wispen_stream_long.mp3");
  const std::unique_ptr<NativeReader> reader = open_stream_reader(path, 0);
  std::remove(path.c_str());
  ASSERT_EQ(reader->frames, whole.frames);
  std::mt19937_64 random(5);
  const auto width = static_cast<std::size_t>(whole.channels);
  std::vector<float> piece(width * 2000);
  for (int i = 0; i < 12; ++i) {
    const std::int64_t at =
        i == 11 ? whole.frames - 700 : static_cast<std::int64_t>(random() % (whole.frames - 2000));
    ASSERT_TRUE(reader->seek(at));
    const std::int64_t n = reader->read(piece.data(), 2000);
    ASSERT_EQ(n, std::min<std::int64_t>(2000, whole.frames - at)) << at;
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * width; ++k) {
      ASSERT_EQ(piece[k], whole.samples[static_cast<std::size_t>(at) * width + k]) << at;
    }
  }
  EXPECT_FALSE(reader->seek(-1));
  EXPECT_TRUE(reader->seek(whole.frames + 5));  // past the end: reads give nothing
  EXPECT_EQ(reader->read(piece.data(), 10), 0);
}

}  // namespace
}  // namespace wispen::audio
