// The pure rules of the audio module: frame ranges, sniffing, the in-memory FFmpeg cursor and
// the sample conversions' exact formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/container_sniff.h"
#include "audio/frame_range.h"
#include "audio/libav_input.h"
#include "audio/resampler.h"
#include "audio/sample_convert.h"

namespace wispen::audio {
namespace {

// Rate and total are both 1000, so one millisecond is one frame and every result is capped at
// frame 1000. Halves round up: 1.5 gives start 2 and 2.5 gives count 3. The count comes from the
// duration alone, since rounding the end (frame 4) and subtracting 2 would leave 2. An offset of
// -1 becomes 0 without shortening the 500 frames, and a NaN or negative duration means up to the
// end.
TEST(FrameRange, RoundsAndClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double offset, duration;
    std::int64_t start, count;
  } cases[] = {{0, -1, 0, 1000},      {0.0015, 0.0025, 2, 3}, {-1, 0.5, 0, 500},
               {nan, nan, 0, 1000},   {5, -1, 1000, 0},       {inf, inf, 1000, 0},
               {0.25, inf, 250, 750}, {1e308, 1, 1000, 0},    {0.1, 1e308, 100, 900},
               {0.1, 0, 100, 0}};
  for (const Case& c : cases) {
    const FrameRange r = frame_range_from_seconds(c.offset, c.duration, 1000, 1000);
    EXPECT_EQ(r.start, c.start) << c.offset << " " << c.duration;
    EXPECT_EQ(r.count, c.count) << c.offset << " " << c.duration;
  }
  EXPECT_EQ(frame_range_from_seconds(1.0, -1, 44100, INT64_MAX / 4).start, 44100);
}

TEST(MemoryAvio, SeeksInsideTheImageOnly) {
  const unsigned char data[10] = {};
  MemoryAvio cursor{data, 10, 0};
  EXPECT_EQ(memory_avio_seek(&cursor, 0, AVSEEK_SIZE), 10);
  EXPECT_EQ(memory_avio_seek(&cursor, -1, SEEK_END), 9);
  EXPECT_EQ(memory_avio_seek(&cursor, 1, SEEK_END), -1);
  // The refused seek past the end left the cursor at 9, so the next relative seek lands on -1 and
  // is refused too.
  EXPECT_EQ(cursor.position, 9);
  EXPECT_EQ(memory_avio_seek(&cursor, -10, SEEK_CUR), -1);
  // AVSEEK_FORCE is a flag ORed into whence, so it has to be masked off before whence is compared.
  EXPECT_EQ(memory_avio_seek(&cursor, 3, SEEK_SET | AVSEEK_FORCE), 3);
  EXPECT_EQ(memory_avio_seek(&cursor, 0, 7), -1);
  unsigned char out[16];
  // Position 3 of 10 leaves 7 bytes: a short read first, then AVERROR_EOF rather than 0.
  EXPECT_EQ(memory_avio_read(&cursor, out, 16), 7);
  EXPECT_EQ(memory_avio_read(&cursor, out, 16), AVERROR_EOF);
}

TEST(Sniff, NeedsFourBytes) {
  const unsigned char riff[] = {'R', 'I', 'F', 'F'};
  EXPECT_EQ(sniff_container_bytes(riff, 3), ContainerKind::Other);
  EXPECT_EQ(sniff_container_bytes(riff, 4), ContainerKind::Wav);
  EXPECT_EQ(sniff_container_file("/nonexistent/file"), ContainerKind::Other);
}

// Of the RIFF forms only WAVE goes to the WAV decoder; AVI and the rest go to FFmpeg.
TEST(Sniff, RiffFormsOtherThanWaveAreNotWav) {
  const struct {
    const char* head;  // 12 bytes
    ContainerKind kind;
  } cases[] = {{"RIFF\x24\0\0\0WAVE", ContainerKind::Wav},
               {"RF64\xff\xff\xff\xff\0\0\0\0", ContainerKind::Wav},
               {"RIFF\x24\0\0\0AVI ", ContainerKind::Other},
               {"RIFF\x24\0\0\0WEBP", ContainerKind::Other},
               {"RIFF\x24\0\0\0RMID", ContainerKind::Other}};
  for (const auto& c : cases) {
    const auto* head = reinterpret_cast<const unsigned char*>(c.head);
    EXPECT_EQ(sniff_container_bytes(head, 12), c.kind) << c.head;
    // With 11 bytes the form type is incomplete, so the first four bytes alone decide, even for
    // AVI.
    EXPECT_EQ(sniff_container_bytes(head, 11), ContainerKind::Wav) << c.head;
  }
}

TEST(Resampler, ChunkRule) {
  EXPECT_EQ(resample_chunk_frames(44100, 48000), 44100u);
  // Downsampling by 6 takes 6 times the input rate: 6 * 48000 = 288000.
  EXPECT_EQ(resample_chunk_frames(48000, 8000), 288000u);
  EXPECT_EQ(resample_chunk_frames(8000, 48000), 8000u);
  EXPECT_EQ(resample_chunk_frames(8000, 1e9), 1000u);
  EXPECT_THROW(check_resample_rates(0, 1), std::runtime_error);
  // NaN fails every ordered comparison, so a plain "rate <= 0" test would let it through.
  EXPECT_THROW(check_resample_rates(1, std::nan("")), std::runtime_error);
}

TEST(SampleConvert, ExactFormulas) {
  const std::int16_t s[6] = {-32768, 32767, 1, -1, 1000, -3};
  float f[6];
  int16_to_float(s, f, 6);
  // Dividing by 2^15 is exact in float32 for every 16-bit value, so strict equality holds.
  EXPECT_EQ(f[0], -1.0f);
  EXPECT_EQ(f[1], 32767.0f / 32768.0f);
  float left[3], right[3];
  deinterleave_stereo_int16(s, left, right, 3);
  EXPECT_EQ(left[2], 1000.0f / 32768.0f);
  EXPECT_EQ(right[2], -3.0f / 32768.0f);
  std::vector<float> interleaved;
  const float planar[6] = {1, 2, 3, 4, 5, 6};
  interleave_planar(planar, 2, 3, interleaved);
  EXPECT_EQ(interleaved, (std::vector<float>{1, 4, 2, 5, 3, 6}));
  const float x[4] = {1.5f, -2.0f, std::nanf(""), -0.3f};
  std::int16_t q[4];
  float_to_int16(x, q, 4);
  EXPECT_EQ(q[0], 32767);
  EXPECT_EQ(q[1], -32768);
  EXPECT_EQ(q[2], -32768);
  // -0.3 scales to just below -9830, so flooring would give -9831 instead.
  EXPECT_EQ(q[3], -9830);
}

}  // namespace
}  // namespace wispen::audio
