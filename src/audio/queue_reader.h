// A reader that decodes ahead: a thread of its own reads blocks of the inner reader into a
// small queue while the consumer takes frames from the front, so decoding and what the consumer
// does with the frames (resampling, under load_overlapped) run at the same time. The thread
// lives exactly as long as the QueueReader: destruction stops it, waits for a read under way to
// finish and joins it. An exception of the inner reader reaches the consumer at its next wait
// for a block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/native_reader.h"

namespace wispen::audio {

class QueueReader final : public NativeReader {
 public:
  // Frames the thread reads per block, and blocks it keeps queued at most.
  static constexpr std::int64_t kBlockFrames = 65536;
  static constexpr std::size_t kMaxQueuedBlocks = 4;

  // Takes over `inner` (which must not be null) and starts decoding at once.
  explicit QueueReader(std::unique_ptr<NativeReader> inner);
  ~QueueReader() override;
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;

  std::int64_t read(float* out, std::int64_t frames) override;
  // The queue runs ahead of any position: never seeks.
  bool seek(std::int64_t) override { return false; }

 private:
  struct Block {
    std::vector<float> samples;
    std::int64_t frames = 0;
  };

  void produce();

  std::unique_ptr<NativeReader> inner_;
  std::mutex mutex_;
  std::condition_variable space_;  // the producer waits here while the queue is full
  std::condition_variable data_;   // the consumer waits here while the queue is empty
  std::deque<Block> queue_;
  std::vector<std::vector<float>> free_;  // emptied block vectors, reused by the producer
  std::exception_ptr failure_;
  bool stop_ = false;
  // Consumer side, touched only by the reading thread.
  Block current_;
  std::int64_t cursor_ = 0;
  bool eof_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace wispen::audio
