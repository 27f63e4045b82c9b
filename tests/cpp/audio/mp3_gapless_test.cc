// The gapless description read from an MP3 stream's first frame: ID3v2 sizes, the position of
// the Xing/Info tag for each MPEG version and channel mode, its optional fields, the LAME
// delay/padding word, and inputs that end too early or lie.
#include "audio/mp3_gapless.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace wispen::audio {
namespace {

using Bytes = std::vector<unsigned char>;

// A first frame: the 4-byte header (b1 picks version and layer, b3 the channel mode), zeroed
// side information, then the tag `name` with `flags`, its fields, and the LAME fields with
// `delay` and `padding` when `encoder` is not empty.
Bytes first_frame(unsigned char b1, unsigned char b3, std::size_t side_info, const char* name,
                  unsigned flags, const std::string& encoder, int delay, int padding) {
  Bytes b(4 + side_info, 0);
  b[0] = 0xFF;
  b[1] = b1;
  b[2] = 0x90;
  b[3] = b3;
  b.insert(b.end(), name, name + 4);
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(static_cast<unsigned char>(flags >> shift));
  std::size_t fields =
      (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
  b.resize(b.size() + fields, 0x55);
  if (!encoder.empty()) {
    Bytes lame(36, 0);
    std::memcpy(lame.data(), encoder.data(), std::min<std::size_t>(encoder.size(), 9));
    lame[21] = static_cast<unsigned char>(delay >> 4);
    lame[22] = static_cast<unsigned char>(((delay & 15) << 4) | (padding >> 8));
    lame[23] = static_cast<unsigned char>(padding & 255);
    b.insert(b.end(), lame.begin(), lame.end());
  }
  b.resize(b.size() + 64, 0);
  return b;
}

// An ID3v2 tag claiming `body` bytes, of which at most 4096 are there.
Bytes with_id3(const Bytes& frame, std::uint32_t body, bool footer) {
  Bytes b(10 + std::min<std::uint32_t>(body, 4096) + (footer ? 10 : 0), 0);
  std::memcpy(b.data(), "ID3\x04", 4);
  b[5] = footer ? 0x10 : 0;
  for (int i = 0; i < 4; ++i) b[6 + i] = (body >> (21 - 7 * i)) & 0x7f;
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

TEST(Mp3Gapless, ReadsTheTagOfEveryLayout) {
  const Bytes stereo1 = first_frame(0xFB, 0x00, 32, "Info", 0xF, "LAME3.100", 576, 1260);
  struct Case {
    const char* what;
    Bytes image;
    std::int64_t start, skip, trim;
  } cases[] = {
      {"MPEG-1 stereo, all fields", stereo1, 0, 1152 + 576 + 529, 1260 - 529},
      {"MPEG-1 mono", first_frame(0xFB, 0xC0, 17, "Xing", 0x1, "Lavc59.37", 1105, 600), 0,
       1152 + 1105 + 529, 71},
      {"MPEG-2 stereo", first_frame(0xF3, 0x40, 17, "Info", 0x3, "Lavf", 0, 0), 0, 576 + 529, 0},
      {"MPEG-2.5 mono", first_frame(0xE3, 0xC0, 9, "Xing", 0x0, "LAME", 4095, 4095), 0,
       576 + 4095 + 529, 4095 - 529},
      {"no LAME fields", first_frame(0xFB, 0x00, 32, "Info", 0xF, "", 0, 0), 0, 1152, 0},
      {"another encoder", first_frame(0xFB, 0x00, 32, "Info", 0x0, "XYZ", 576, 1260), 0, 1152, 0},
      {"no tag", first_frame(0xFB, 0x00, 32, "Abcd", 0x0, "LAME", 576, 1260), 0, 0, 0},
      {"tag at the mono place of a stereo frame",
       first_frame(0xFB, 0x00, 17, "Info", 0x0, "LAME", 576, 1260), 0, 0, 0},
      {"layer II", first_frame(0xFD, 0x00, 32, "Info", 0x0, "LAME", 576, 1260), 0, 0, 0},
      {"ID3v2", with_id3(stereo1, 300, false), 310, 1152 + 576 + 529, 731},
      {"ID3v2 with footer", with_id3(stereo1, 300, true), 320, 1152 + 576 + 529, 731},
      {"ID3v2 larger than the input", with_id3(stereo1, 0x0FFFFFFF, false), -1, 0, 0},
  };
  for (Case& c : cases) {
    if (c.start < 0) c.start = static_cast<std::int64_t>(c.image.size());  // runs past the end
    const Mp3Gapless g =
        parse_mp3_gapless(c.image.data(), static_cast<std::int64_t>(c.image.size()));
    EXPECT_EQ(g.audio_start, c.start) << c.what;
    EXPECT_EQ(g.skip_frames, c.skip) << c.what;
    EXPECT_EQ(g.trim_frames, c.trim) << c.what;
  }
}

TEST(Mp3Gapless, NeverReadsPastTheEnd) {
  // Every cut of a tagged frame, copied into its own block so that ASan sees any overread.
  const Bytes full =
      with_id3(first_frame(0xFB, 0x00, 32, "Info", 0xF, "LAME", 576, 1260), 20, true);
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const Mp3Gapless g = parse_mp3_gapless(cut.data(), static_cast<std::int64_t>(n));
    EXPECT_LE(g.audio_start, static_cast<std::int64_t>(n));
    EXPECT_GE(g.skip_frames, 0);
    EXPECT_GE(g.trim_frames, 0);
  }
  EXPECT_EQ(parse_mp3_gapless(nullptr, 100).skip_frames, 0);
}

TEST(Mp3Gapless, TrimmedCountNeverGoesNegative) {
  const Mp3Gapless g{0, 1152 + 4095 + 529, 4095 - 529};
  EXPECT_EQ(mp3_trimmed_frames(g, 1152 * 10), 1152 * 10 - g.skip_frames - g.trim_frames);
  EXPECT_EQ(mp3_trimmed_frames(g, 1152), 0);
  EXPECT_EQ(mp3_trimmed_frames(g, 0), 0);
  EXPECT_EQ(mp3_trimmed_frames(Mp3Gapless{}, 5), 5);
}

}  // namespace
}  // namespace wispen::audio
