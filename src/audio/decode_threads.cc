/*
 * Passes thread count and range loops through to the common helpers, adding only the test for
 * splitting a decode.
 */
#include "audio/decode_threads.h"

#include "common/parallel_loops.h"
#include "common/thread_settings.h"

namespace wispen::audio {

std::int32_t decode_thread_count() {
  return effective_thread_count();
}

// The thread count is queried last, so a serial call or 131071 frames returns false without it.
bool should_decode_in_parallel(std::int64_t count, const DecodeOptions& options) {
  return !options.serial && count >= kParallelDecodeFrames && decode_thread_count() > 1;
}

void run_parallel_ranges(std::int64_t n, std::int64_t grain, std::int32_t threads,
                         const std::function<void(std::int64_t, std::int64_t)>& body) {
  parallel_for_range(n, grain, threads, body);
}

}  // namespace wispen::audio
