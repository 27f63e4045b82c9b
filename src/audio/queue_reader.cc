/*
 * Hands blocks of decoded frames from a producer thread to the consumer, and emptied vectors back
 * the other way for reuse. The mutex guards the queue, the spare vectors, the failure and the stop
 * flag, while decoding and copying out run unlocked. A block of zero frames marks the end of the
 * stream, after which the producer exits.
 */
#include "audio/queue_reader.h"

#include <algorithm>
#include <utility>

#include "common/checks.h"

namespace wispen::audio {

QueueReader::QueueReader(std::unique_ptr<NativeReader> inner) : inner_(std::move(inner)) {
  check_invariant(inner_ != nullptr, "queue reader without an inner reader");
  channels = inner_->channels;
  samplerate = inner_->samplerate;
  frames = inner_->frames;
  // The description is copied first, because from here on the producer thread is the one using
  // inner_.
  thread_ = std::thread([this] { produce(); });
}

QueueReader::~QueueReader() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the producer cannot miss the wake-up between testing its
    // condition and going to sleep.
    stop_ = true;
  }
  space_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void QueueReader::produce() {
  const auto width = static_cast<std::size_t>(channels);
  for (;;) {
    std::vector<float> samples;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      space_.wait(lock, [this] { return stop_ || queue_.size() < kMaxQueuedBlocks; });
      if (stop_) return;
      if (!free_.empty()) {
        samples = std::move(free_.back());
        free_.pop_back();
      }
    }
    std::int64_t got = 0;
    try {
      samples.resize(width * static_cast<std::size_t>(kBlockFrames));
      got = inner_->read(samples.data(), kBlockFrames);
    } catch (...) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        failure_ = std::current_exception();
      }
      data_.notify_one();
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // A negative count is stored as 0, so it ends the stream for the consumer too.
      queue_.push_back(Block{std::move(samples), std::max<std::int64_t>(got, 0)});
    }
    data_.notify_one();
    if (got <= 0) return;
  }
}

std::int64_t QueueReader::read(float* out, std::int64_t n) {
  const auto width = static_cast<std::size_t>(channels);
  std::int64_t done = 0;
  while (done < n && !eof_) {
    if (cursor_ >= current_.frames) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        data_.wait(lock, [this] { return !queue_.empty() || failure_ != nullptr; });
        // Tested before the queue, so a failure takes precedence over blocks still queued; it
        // stays set, and later waits throw it again.
        if (failure_ != nullptr) std::rethrow_exception(failure_);
        Block next = std::move(queue_.front());
        queue_.pop_front();
        if (current_.samples.capacity() != 0) free_.push_back(std::move(current_.samples));
        current_ = std::move(next);
        cursor_ = 0;
      }
      space_.notify_one();
      if (current_.frames <= 0) {
        // Nothing more will be queued, so another wait would never end; the flag makes later reads
        // return 0 at once.
        eof_ = true;
        current_ = Block{};
        return done;
      }
    }
    // With 65536-frame blocks, a read of 100000 frames takes 65536, then 34464 from the next
    // block, where cursor_ stays for the following call.
    const std::int64_t take = std::min(n - done, current_.frames - cursor_);
    std::copy_n(current_.samples.data() + static_cast<std::size_t>(cursor_) * width,
                static_cast<std::size_t>(take) * width,
                out + static_cast<std::size_t>(done) * width);
    cursor_ += take;
    done += take;
  }
  return done;
}

}  // namespace wispen::audio
