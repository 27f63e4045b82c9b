// How the built-in decoders split long inputs over the worker pool: the thread count of a
// parallel step, the rule that decides whether one decode is split (never when the call's
// options ask for a serial decode), and the range loop with the first-failed-frame bookkeeping
// that the split decoders share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "audio/audio_types.h"

namespace wispen::audio {

// Largest thread count T of a parallel step: the module's thread setting when at least 1,
// else the automatic count.
std::int32_t decode_thread_count();

// Inputs of at least this many frames are decoded in parallel (when T > 1 and not serial).
inline constexpr std::int64_t kParallelDecodeFrames = 131072;
// Frames per parallel decode task at least.
inline constexpr std::int64_t kParallelDecodeGrain = 65536;

// True when a decode of `count` frames under `options` should be split.
bool should_decode_in_parallel(std::int64_t count, const DecodeOptions& options);

// Runs body(begin, end) over [0, n) in chunks of at least `grain` on up to `threads` workers;
// the first exception of a task is rethrown here.
void run_parallel_ranges(std::int64_t n, std::int64_t grain, std::int32_t threads,
                         const std::function<void(std::int64_t, std::int64_t)>& body);

// The first frame a split decode could not deliver: starts at the full count and is only ever
// lowered, so the result ends before the first gap even if later tasks decoded more.
class FramesDelivered {
 public:
  explicit FramesDelivered(std::int64_t count) : value_(count) {}
  void lower_to(std::int64_t frame) {
    std::int64_t seen = value_.load(std::memory_order_relaxed);
    while (seen > frame && !value_.compare_exchange_weak(seen, frame, std::memory_order_relaxed)) {
    }
  }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_;
};

}  // namespace wispen::audio
