// LibavReader against the one-shot decode of the same file: piecewise reads give the same
// samples, seeks land on the asked frame, and files it cannot open give no reader.
#include "audio/libav_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/libav_decode.h"
#include "audio/temp_file.h"
#include "audio/wav_image.h"

namespace wispen::audio {
namespace {

TEST(LibavReader, PiecewiseReadsAndSeeks) {
  const std::string path =
      write_temp(make_wav(1, 16, 2, 20000, -1, 16000), "wispen_audio_reader.wav");
  const DecodedAudio whole = libav_decode_path(path, 0.0, -1.0, 1, 0);
  ASSERT_EQ(whole.frames, 20000);
  auto reader = open_libav_reader(path, 0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->channels, 2);
  EXPECT_EQ(reader->samplerate, 16000);
  EXPECT_EQ(reader->frames, 20000);
  std::vector<float> got;
  std::vector<float> piece(2 * 777);
  for (;;) {
    const std::int64_t n = reader->read(piece.data(), 777);
    got.insert(got.end(), piece.begin(), piece.begin() + 2 * n);
    if (n < 777) break;
  }
  EXPECT_EQ(got, std::vector<float>(whole.samples.begin(), whole.samples.end()));
  EXPECT_EQ(reader->read(piece.data(), 10), 0);  // drained
  ASSERT_TRUE(reader->seek(12345));
  ASSERT_EQ(reader->read(piece.data(), 100), 100);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(piece[i], whole.samples[2 * 12345 + i]);
  EXPECT_FALSE(reader->seek(-1));
  std::remove(path.c_str());
}

TEST(LibavReader, NoReaderForWhatCannotBeOpened) {
  EXPECT_EQ(open_libav_reader("/nonexistent/file.ogg", 0), nullptr);
  const std::string path = write_temp(make_wav(1, 16, 1, 100), "wispen_audio_one_stream.wav");
  EXPECT_EQ(open_libav_reader(path, 1), nullptr);
  EXPECT_NE(open_libav_reader(path, -1), nullptr);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace wispen::audio
