// The chunk-size check in front of FFmpeg's WAV demuxers: images whose metadata chunks claim more
// than the image holds are refused (for RIFF, RIFX, RF64 and Wave64, before and after the
// data), truncated audio data is not, other containers are not looked at; the same through a
// file, and through the FFmpeg inputs that use it. Also: the inputs refuse playlists.
#include "audio/libav_wav_chunks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/libav_input.h"
#include "audio/libav_reader.h"
#include "audio/temp_file.h"
#include "audio/wav_image.h"

namespace wispen::audio {
namespace {

struct Chunk {
  const char* tag;
  std::uint64_t claimed;  // the size field
  std::size_t present;    // body bytes actually in the image
};

void put_u32be(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes fmt_body() {
  Bytes b;
  put_u16(b, 1);
  put_u16(b, 1);
  put_u32(b, 8000);
  put_u32(b, 16000);
  put_u16(b, 2);
  put_u16(b, 16);
  return b;
}

// A RIFF-style image of the given form ("RIFF", "RIFX", "RF64", "BW64"): each chunk gets its
// claimed size in the header and `present` body bytes (the fmt chunk a real body), padded to
// even offsets as a writer would.
Bytes riff_image(const char* form, std::initializer_list<Chunk> chunks) {
  const bool big = std::strcmp(form, "RIFX") == 0;
  Bytes b;
  put_tag(b, form);
  put_u32(b, 0xFFFFFFFF);
  put_tag(b, "WAVE");
  for (const Chunk& c : chunks) {
    put_tag(b, c.tag);
    big ? put_u32be(b, static_cast<std::uint32_t>(c.claimed))
        : put_u32(b, static_cast<std::uint32_t>(c.claimed));
    Bytes body = std::strcmp(c.tag, "fmt ") == 0 ? fmt_body() : Bytes(c.present, 0x11);
    body.resize(c.present, 0);
    b.insert(b.end(), body.begin(), body.end());
    if (c.present == c.claimed && (c.present & 1)) b.push_back(0);
  }
  return b;
}

// The ds64 body of an RF64 image: RIFF size, data size, sample count.
Chunk ds64() {
  return {"ds64", 28, 28};
}
Bytes with_ds64_data_size(Bytes image, std::uint64_t data_size) {
  Bytes v;
  put_u64(v, data_size);
  std::copy(v.begin(), v.end(), image.begin() + 12 + 8 + 8);
  return image;
}

const unsigned char kW64Riff[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                    0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};

// A Wave64 image: chunk sizes count the 24-byte header, bodies padded to 8.
Bytes w64_image(std::initializer_list<Chunk> chunks) {
  Bytes b(kW64Riff, kW64Riff + 16);
  put_u64(b, 0);
  put_guid(b, "wave");
  for (const Chunk& c : chunks) {
    put_guid(b, c.tag);
    put_u64(b, c.claimed);
    b.resize(b.size() + c.present, 0x22);
    while (c.present + 24 == c.claimed && b.size() % 8 != 0) b.push_back(0);
  }
  return b;
}

// `image` behind an ID3v2 tag of `body` bytes (and a footer when asked).
Bytes behind_id3(Bytes image, std::uint32_t body, bool footer = false) {
  Bytes b = {'I', 'D', '3', 4, 0, static_cast<unsigned char>(footer ? 0x10 : 0)};
  for (int shift = 21; shift >= 0; shift -= 7) b.push_back((body >> shift) & 0x7F);
  b.resize(b.size() + body + (footer ? 10 : 0), 0);
  b.insert(b.end(), image.begin(), image.end());
  return b;
}

struct Case {
  const char* name;
  Bytes image;
  bool exceeds;
};

std::vector<Case> cases() {
  Bytes avi;
  put_tag(avi, "RIFF");
  put_u32(avi, 0xFFFFFFF0);
  put_tag(avi, "AVI ");
  put_tag(avi, "LIST");
  put_u32(avi, 0x7FFFFFF0);
  avi.resize(64, 0);
  return {
      {"canonical wav", make_wav(1, 16, 2, 100), false},
      {"empty", Bytes(), false},
      {"riff header only", riff_image("RIFF", {}), false},
      {"list that fits", riff_image("RIFF", {{"fmt ", 16, 16}, {"LIST", 30, 30}, {"data", 8, 8}}),
       false},
      {"odd chunk padded", riff_image("RIFF", {{"fmt ", 16, 16}, {"junk", 3, 3}, {"data", 8, 8}}),
       false},
      {"huge list before data", riff_image("RIFF", {{"fmt ", 16, 16}, {"LIST", 0x70000000, 16}}),
       true},
      {"list one byte short", riff_image("RIFF", {{"fmt ", 16, 16}, {"LIST", 31, 30}}), true},
      {"huge fmt", riff_image("RIFF", {{"fmt ", 0xFFFFFF00, 16}}), true},
      {"truncated data", riff_image("RIFF", {{"fmt ", 16, 16}, {"data", 0x7FFFFFFF, 100}}), false},
      {"streaming data size 0",
       riff_image("RIFF", {{"fmt ", 16, 16}, {"data", 0, 8}, {"LIST", 0x70000000, 4}}), false},
      {"huge list after data",
       riff_image("RIFF", {{"fmt ", 16, 16}, {"data", 8, 8}, {"LIST", 0x70000000, 16}}), true},
      {"huge list after odd data",
       riff_image("RIFF", {{"fmt ", 16, 16}, {"data", 7, 7}, {"LIST", 0x70000000, 16}}), true},
      {"rifx list that fits", riff_image("RIFX", {{"fmt ", 16, 16}, {"LIST", 0x100, 0x100}}),
       false},
      {"rifx huge list", riff_image("RIFX", {{"fmt ", 16, 16}, {"LIST", 0x01000000, 16}}), true},
      {"rf64 data from ds64 then huge list",
       with_ds64_data_size(
           riff_image(
               "RF64",
               {ds64(), {"fmt ", 16, 16}, {"data", 0xFFFFFFFF, 8}, {"LIST", 0x70000000, 16}}),
           8),
       true},
      {"rf64 truncated data",
       with_ds64_data_size(riff_image("RF64", {ds64(), {"fmt ", 16, 16}, {"data", 0xFFFFFFFF, 64}}),
                           1 << 30),
       false},
      {"bw64 huge list", riff_image("BW64", {ds64(), {"LIST", 0x70000000, 16}}), true},
      {"avi is not looked at", avi, false},
      {"id3 then wav", behind_id3(make_wav(1, 16, 1, 10), 300), false},
      {"id3 then huge list",
       behind_id3(riff_image("RIFF", {{"fmt ", 16, 16}, {"LIST", 0x70000000, 16}}), 0), true},
      {"two id3 tags, a footer, then huge list",
       behind_id3(
           behind_id3(riff_image("RIFF", {{"fmt ", 16, 16}, {"LIST", 0x70000000, 16}}), 20, true),
           200),
       true},
      {"odd id3 then wav", behind_id3(make_wav(1, 16, 1, 10), 301), false},
      {"odd id3 then odd chunk and huge list",
       behind_id3(riff_image("RIFF", {{"fmt ", 16, 16}, {"junk", 3, 3}, {"LIST", 0x70000000, 16}}),
                  301),
       true},
      {"id3 then w64 huge chunk", behind_id3(w64_image({{"list", 1ULL << 40, 64}}), 8), true},
      {"w64 fits", w64_image({{"fmt ", 24 + 16, 16}, {"data", 24 + 12, 12}}), false},
      {"w64 truncated data", w64_image({{"fmt ", 24 + 16, 16}, {"data", 1ULL << 40, 64}}), false},
      {"w64 huge chunk", w64_image({{"fmt ", 24 + 16, 16}, {"list", 1ULL << 40, 64}}), true},
      {"w64 size 2^63", w64_image({{"fmt ", 1ULL << 63, 16}}), true},
      {"w64 huge chunk after data",
       w64_image({{"fmt ", 24 + 16, 16}, {"data", 24 + 12, 12}, {"list", 0x70000000, 8}}), true},
      {"w64 size below its header", w64_image({{"fmt ", 0, 16}, {"list", 1ULL << 40, 64}}), false},
  };
}

TEST(LibavWavChunks, ClaimsAgainstImageSize) {
  for (const Case& c : cases()) {
    EXPECT_EQ(wav_chunks_exceed_image(c.image.data(), static_cast<std::int64_t>(c.image.size())),
              c.exceeds)
        << c.name;
    const std::string path = write_temp(c.image, "wispen_audio_chunks_case.wav");
    EXPECT_EQ(wav_file_chunks_exceed_file(path), c.exceeds) << c.name << " (file)";
    std::remove(path.c_str());
  }
}

TEST(LibavWavChunks, FileWalkCrossesReadWindows) {
  // Ten thousand small chunks (well past one 64 KiB read window) before a huge LIST.
  Bytes image = riff_image("RIFF", {{"fmt ", 16, 16}});
  for (int i = 0; i < 10000; ++i) {
    put_tag(image, "junk");
    put_u32(image, 9);
    image.resize(image.size() + 10, 0);
  }
  const std::size_t fits = image.size();
  put_tag(image, "LIST");
  put_u32(image, 0x70000000);
  image.resize(image.size() + 16, 0);
  const std::string path = write_temp(image, "wispen_audio_chunks_many.wav");
  EXPECT_TRUE(wav_file_chunks_exceed_file(path));
  image.resize(fits);
  const std::string fitting = write_temp(image, "wispen_audio_chunks_many_fit.wav");
  EXPECT_FALSE(wav_file_chunks_exceed_file(fitting));
  std::remove(path.c_str());
  std::remove(fitting.c_str());
}

TEST(LibavWavChunks, NonRegularPathsAreLeftToTheOpen) {
  EXPECT_FALSE(wav_file_chunks_exceed_file("/nonexistent/x.wav"));
  const auto fifo = std::filesystem::temp_directory_path() / "wispen_audio_chunks_fifo";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(wav_file_chunks_exceed_file(fifo.string()));  // returns without a writer
  std::filesystem::remove(fifo);
}

TEST(LibavInput, RefusesOversizedChunksAndPlaylists) {
  const Bytes good = make_wav(1, 16, 1, 100);
  const Bytes huge = riff_image("RIFF", {{"fmt ", 16, 16}, {"LIST", 0x70000000, 16}});
  EXPECT_TRUE(LibavInput::open_memory(good.data(), static_cast<std::int64_t>(good.size())));
  EXPECT_FALSE(LibavInput::open_memory(huge.data(), static_cast<std::int64_t>(huge.size())));
  const std::string good_path = write_temp(good, "wispen_audio_chunks_good.wav");
  const std::string huge_path = write_temp(huge, "wispen_audio_chunks_huge.wav");
  EXPECT_TRUE(LibavInput::open_path(good_path));
  EXPECT_FALSE(LibavInput::open_path(huge_path));
  EXPECT_FALSE(LibavInput::open_path("file:" + huge_path));
  EXPECT_EQ(open_libav_reader(huge_path, 0), nullptr);

  // A playlist naming the good file beside it, by a relative name.
  const std::string text = "ffconcat version 1.0\nfile 'wispen_audio_chunks_good.wav'\n";
  const Bytes list(text.begin(), text.end());
  const std::string list_path = write_temp(list, "wispen_audio_chunks_list.bin");
  EXPECT_FALSE(LibavInput::open_path(list_path));
  EXPECT_EQ(open_libav_reader(list_path, 0), nullptr);
  EXPECT_FALSE(LibavInput::open_memory(list.data(), static_cast<std::int64_t>(list.size())));
  for (const std::string& p : {good_path, huge_path, list_path}) std::remove(p.c_str());
}

}  // namespace
}  // namespace wispen::audio
