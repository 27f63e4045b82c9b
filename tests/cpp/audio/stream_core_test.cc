// The prefetching queue reader and the stream core over scripted readers (also run under
// ASan+UBSan): frames pass unchanged in any read pattern, a failing inner reader surfaces in the
// consumer, the prefetch thread never outlives its reader, and the stream's length, seek
// mapping, mono mix and refusals follow their rules.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/audio_stream.h"
#include "audio/queue_reader.h"
#include "audio/resampler.h"

namespace wispen::audio {
namespace {

// Frame t, channel c holds (t * channels + c) / 2^24 (exact in float32 below 2^24 samples).
// Fails with "scripted failure" once `fail_at` frames are read; never ends when `total` < 0.
class RampReader final : public NativeReader {
 public:
  RampReader(std::int32_t channels_, std::int32_t rate, std::int64_t total,
             std::int64_t fail_at = -1)
      : total_(total), fail_at_(fail_at) {
    channels = channels_;
    samplerate = rate;
    frames = total;
  }
  std::int64_t read(float* out, std::int64_t n) override {
    if (fail_at_ >= 0 && position_ >= fail_at_) throw std::runtime_error("scripted failure");
    const std::int64_t got = total_ < 0 ? n : std::min(n, total_ - position_);
    for (std::int64_t i = 0; i < got * channels; ++i) {
      out[i] = value(position_ * channels + i);
    }
    position_ += got;
    return got;
  }
  bool seek(std::int64_t frame) override {
    seeks.push_back(frame);
    if (frame > total_) return false;
    position_ = frame;
    return true;
  }
  static float value(std::int64_t sample) {
    return static_cast<float>(sample % (1 << 24)) / static_cast<float>(1 << 24);
  }
  std::vector<std::int64_t> seeks;

 private:
  std::int64_t total_;
  std::int64_t fail_at_;
  std::int64_t position_ = 0;
};

// Threads of this process now.
int thread_count() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// The process's thread count once it has settled back to `expected` (a joined thread can
// linger in /proc for a moment after join returns), or what it is after a second.
int settled_thread_count(int expected) {
  for (int i = 0; i < 100 && thread_count() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return thread_count();
}

TEST(QueueReader, ServesTheInnerFramesInAnyPieces) {
  constexpr std::int64_t kTotal = 300001;
  QueueReader queue(std::make_unique<RampReader>(2, 8000, kTotal));
  EXPECT_EQ(queue.channels, 2);
  EXPECT_EQ(queue.samplerate, 8000);
  EXPECT_EQ(queue.frames, kTotal);
  const std::int64_t pieces[] = {1, 4095, 65536, 100000, 7};
  std::vector<float> got;
  std::vector<float> piece(2 * 100000);
  for (int i = 0;; ++i) {
    const std::int64_t want = pieces[i % 5];
    const std::int64_t n = queue.read(piece.data(), want);
    got.insert(got.end(), piece.begin(), piece.begin() + 2 * n);
    if (n < want) break;
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kTotal));
  for (std::int64_t i = 0; i < 2 * kTotal; ++i) ASSERT_EQ(got[i], RampReader::value(i)) << i;
  EXPECT_EQ(queue.read(piece.data(), 10), 0);
  EXPECT_EQ(queue.read(piece.data(), 10), 0);
  EXPECT_FALSE(queue.seek(0));
}

TEST(QueueReader, AFailingReaderSurfacesInTheConsumerAndNoThreadIsLeft) {
  const int before = thread_count();
  for (const std::int64_t fail_at : {std::int64_t{0}, std::int64_t{150000}}) {
    {
      QueueReader queue(std::make_unique<RampReader>(1, 8000, 1000000, fail_at));
      std::vector<float> piece(50000);
      std::int64_t done = 0;
      try {
        while (queue.read(piece.data(), 50000) > 0) done += 50000;
        FAIL() << "the failure did not reach the consumer";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "scripted failure");
      }
      // The blocks read before the failure may or may not have been served; never beyond it.
      EXPECT_LE(done, fail_at);
      EXPECT_THROW(queue.read(piece.data(), 1), std::runtime_error);  // and again
    }
    EXPECT_EQ(settled_thread_count(before), before);
  }
  // The whole-input read propagates it too, at the native rate and resampling.
  for (const std::int32_t sr : {0, 16000}) {
    EXPECT_THROW(read_all_streamed(std::make_unique<RampReader>(2, 44100, 500000, 200000), sr,
                                   parse_res_type("soxr_hq"), 0),
                 std::runtime_error);
  }
  EXPECT_EQ(settled_thread_count(before), before);
}

TEST(QueueReader, DestroyedWhileItsThreadWaitsForSpace) {
  const int before = thread_count();
  for (int round = 0; round < 3; ++round) {
    QueueReader queue(std::make_unique<RampReader>(2, 8000, -1));
    std::vector<float> piece(20);
    ASSERT_EQ(queue.read(piece.data(), 10), 10);
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // queue full
  }
  EXPECT_EQ(settled_thread_count(before), before);
}

TEST(ReadAllStreamed, EveryFrameAtTheNativeRateAndResampled) {
  constexpr std::int64_t kTotal = 200000;
  const DecodedAudio native = read_all_streamed(std::make_unique<RampReader>(3, 8000, kTotal), 0,
                                                parse_res_type("soxr_hq"), 0);
  ASSERT_EQ(native.channels, 3);
  ASSERT_EQ(native.samplerate, 8000);
  ASSERT_EQ(native.frames, kTotal);
  for (std::int64_t i = 0; i < 3 * kTotal; ++i) ASSERT_EQ(native.samples[i], RampReader::value(i));
  // A header that claims far more than the input holds costs no reservation beyond the input.
  for (const std::int32_t sr : {0, 48000}) {
    auto claims = std::make_unique<RampReader>(2, 8000, 1000);
    claims->frames = INT64_MAX / 4;
    const DecodedAudio lying =
        read_all_streamed(std::move(claims), sr, parse_res_type("soxr_hq"), 100);
    EXPECT_EQ(lying.frames, sr == 0 ? 1000 : 6000);
  }
}

TEST(AudioStreamCore, RefusesReadersWithoutChannelsOrRate) {
  const auto refused = [](std::unique_ptr<NativeReader> reader) {
    try {
      AudioStream stream(std::move(reader), 0, false, 0);
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused(nullptr), "wispen/stream: invalid native reader");
  EXPECT_EQ(refused(std::make_unique<RampReader>(0, 8000, 10)),
            "wispen/stream: invalid native reader");
  EXPECT_EQ(refused(std::make_unique<RampReader>(1, 0, 10)),
            "wispen/stream: invalid native reader");
}

TEST(AudioStreamCore, LengthSeekMappingAndMonoMix) {
  auto owned = std::make_unique<RampReader>(3, 44100, 44100);
  RampReader* reader = owned.get();
  AudioStream stream(std::move(owned), 16000, true, parse_res_type("soxr_hq"));
  EXPECT_EQ(stream.channels(), 1);
  EXPECT_EQ(stream.samplerate(), 16000);
  EXPECT_EQ(stream.length(), 16000);
  EXPECT_FALSE(stream.seek(-1));
  EXPECT_TRUE(stream.seek(16000));  // output frame 16000 is native frame 44100
  EXPECT_FALSE(stream.seek(20000));
  EXPECT_EQ(reader->seeks, (std::vector<std::int64_t>{44100, 55125}));
  float out[4];
  EXPECT_EQ(stream.read(out, 0), 0);
  EXPECT_EQ(stream.read(out, 4), 0);  // at the end, and drained

  AudioStream mono(std::make_unique<RampReader>(3, 8000, 100), 0, true, 0);
  EXPECT_EQ(mono.length(), 100);
  std::vector<float> mixed(100);
  ASSERT_EQ(mono.read(mixed.data(), 100), 100);
  for (int t = 0; t < 100; ++t) {
    const float sum =
        RampReader::value(3 * t) + RampReader::value(3 * t + 1) + RampReader::value(3 * t + 2);
    EXPECT_EQ(mixed[t], sum * (1.0f / 3.0f)) << t;
  }
  AudioStream unknown(std::make_unique<RampReader>(1, 8000, -1), 16000, false, 0);
  EXPECT_EQ(unknown.length(), -1);
}

}  // namespace
}  // namespace wispen::audio
