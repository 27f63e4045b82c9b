// The chunk walk that runs before dr_wav (and before FFmpeg) sees a RIFF, RF64 or Wave64 image:
// chunk lists that would send a reader backwards or past the image are named, sound ones pass,
// and the decoders refuse the bad ones instead of looping (a loop here would hit the test's
// timeout).
#include "audio/riff_chunks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>

#include "audio/wav_decoder.h"
#include "audio/wav_image.h"

namespace wispen::audio {
namespace {

// A Wave64 image of 16-bit mono PCM: riff and wave headers, a "fmt " chunk whose 64-bit size
// field is `fmt_size` (40 when sound), a data chunk of `frames` ramp samples.
Bytes make_w64(std::uint64_t fmt_size, std::uint32_t frames) {
  Bytes b;
  const unsigned char riff[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                  0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  b.insert(b.end(), riff, riff + 16);
  put_u64(b, 40 + 40 + 24 + 2 * std::uint64_t{frames});
  put_guid(b, "wave");
  put_guid(b, "fmt ");
  put_u64(b, fmt_size);
  put_u16(b, 1);
  put_u16(b, 1);
  put_u32(b, 8000);
  put_u32(b, 16000);
  put_u16(b, 2);
  put_u16(b, 16);
  put_guid(b, "data");
  put_u64(b, 24 + 2 * std::uint64_t{frames});
  for (std::uint32_t i = 0; i < frames; ++i) put_u16(b, static_cast<std::uint16_t>(i * 100));
  return b;
}

// The canonical RIFF image with a chunk inserted after "fmt " (before data) or appended.
Bytes with_chunk(Bytes image, const char* tag, std::uint32_t claimed, std::size_t body,
                 bool before_data) {
  Bytes chunk;
  put_tag(chunk, tag);
  put_u32(chunk, claimed);
  chunk.resize(chunk.size() + body, 0);
  image.insert(before_data ? image.begin() + 36 : image.end(), chunk.begin(), chunk.end());
  return image;
}

std::string problem(const Bytes& image, ChunkWalk walk) {
  return riff_chunk_problem(image.data(), static_cast<std::int64_t>(image.size()), walk);
}

TEST(RiffChunks, Wave64FormatSizesThatDoNotMoveForwardAreRefused) {
  ASSERT_EQ(make_w64(40, 0).size(), 104u);
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1} << 32, std::uint64_t{1} << 40,
                                   std::uint64_t{1} << 63, std::uint64_t{23}}) {
    SCOPED_TRACE(size);
    const Bytes image = make_w64(size, 0);
    EXPECT_NE(problem(image, ChunkWalk::UpToData), "");
    EXPECT_NE(problem(image, ChunkWalk::WholeImage), "");
    const InputSource input{"w64", image.data(), static_cast<std::int64_t>(image.size())};
    EXPECT_THROW(load_wav(input, {0.0, -1.0}, OpenFailure::Buffer), std::runtime_error);
    EXPECT_EQ(wav_stream_info(input).channels, 0);
  }
}

TEST(RiffChunks, SoundImagesPassAndDecode) {
  const Bytes w64 = make_w64(40, 300);
  const Bytes riff = make_wav(1, 16, 2, 300);
  Bytes cut = riff;
  cut.resize(cut.size() - 101);  // a recording cut inside its data chunk
  Bytes trailing = riff;
  trailing.insert(trailing.end(), {0, 0, 0});  // fewer bytes than a chunk header
  const Bytes listed = with_chunk(riff, "LIST", 10, 10, true);
  const Bytes odd = with_chunk(riff, "junk", 3, 4, false);  // 3 bytes and a pad byte
  for (const auto& [name, image, frames] : {std::tuple{"w64", w64, 300},
                                            {"riff", riff, 300},
                                            {"cut", cut, 274},
                                            {"trailing", trailing, 300},
                                            {"list", listed, 300},
                                            {"odd", odd, 300}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(problem(image, ChunkWalk::UpToData), "");
    EXPECT_EQ(problem(image, ChunkWalk::WholeImage), "");
    const InputSource input{name, image.data(), static_cast<std::int64_t>(image.size())};
    EXPECT_EQ(load_wav(input, {0.0, -1.0}, OpenFailure::Buffer).frames, frames);
  }
  const InputSource input{"w64", w64.data(), static_cast<std::int64_t>(w64.size())};
  const DecodedAudio decoded = load_wav(input, {0.0, -1.0}, OpenFailure::Buffer);
  ASSERT_EQ(decoded.channels, 1);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(decoded.samples[i], static_cast<std::int16_t>(i * 100) / 32768.0f);
  }
}

TEST(RiffChunks, ChunksPastTheImageAreNamed) {
  const Bytes riff = make_wav(1, 16, 1, 100);
  // A huge LIST before the samples: dr_wav would never find them, FFmpeg would allocate.
  const Bytes huge_before = with_chunk(riff, "LIST", 0xFFFFFFF0u, 64, true);
  const std::string named = problem(huge_before, ChunkWalk::UpToData);
  EXPECT_NE(named.find("'LIST' at byte 36"), std::string::npos) << named;
  EXPECT_NE(problem(huge_before, ChunkWalk::WholeImage), "");
  // The same after the samples: dr_wav stops at the data chunk and loads the file as before;
  // a reader that goes on for metadata is warned.
  const Bytes huge_after = with_chunk(riff, "LIST", 0xFFFFFFF0u, 64, false);
  EXPECT_EQ(problem(huge_after, ChunkWalk::UpToData), "");
  EXPECT_NE(problem(huge_after, ChunkWalk::WholeImage), "");
  const InputSource input{"after", huge_after.data(), static_cast<std::int64_t>(huge_after.size())};
  EXPECT_EQ(load_wav(input, {0.0, -1.0}, OpenFailure::Buffer).frames, 100);
  // A format chunk claiming 4 GiB (dr_wav's seek over it would wrap to a step backwards), and
  // one shorter than the 16 bytes dr_wav reads of it.
  Bytes big_format = riff;
  big_format[16] = 0xF0;
  big_format[17] = big_format[18] = big_format[19] = 0xFF;
  EXPECT_NE(problem(big_format, ChunkWalk::UpToData), "");
  Bytes short_format = riff;
  short_format[16] = 14;
  EXPECT_NE(problem(short_format, ChunkWalk::UpToData), "");
  // Not RIFF at all: nothing to say.
  const Bytes other = {'f', 'L', 'a', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(problem(other, ChunkWalk::WholeImage), "");
}

TEST(RiffChunks, FilesAreWalkedLikeImages) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("wispen_riff_chunks_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const Bytes& image) {
    const std::string path = (dir / name).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), file);
    std::fclose(file);
    return path;
  };
  const std::string bad = write("bad.w64", make_w64(0, 0));
  const std::string good = write("good.w64", make_w64(40, 50));
  EXPECT_NE(riff_file_chunk_problem(bad, ChunkWalk::UpToData), "");
  EXPECT_EQ(riff_file_chunk_problem(good, ChunkWalk::UpToData), "");
  EXPECT_EQ(riff_file_chunk_problem((dir / "missing.wav").string(), ChunkWalk::UpToData), "");
  EXPECT_EQ(wav_stream_info(InputSource{bad, nullptr, 0}).channels, 0);
  EXPECT_EQ(wav_stream_info(InputSource{good, nullptr, 0}).frames, 50);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wispen::audio
