/*
 * Turns seconds into frames in two clamped steps, the start against the whole stream and the count
 * against what remains after it, so start + count stays within the total.
 */
#include "audio/frame_range.h"

#include <algorithm>
#include <cmath>

namespace wispen::audio {

namespace {

// llround(value) limited to [0, limit]; `value` may be infinite or beyond the int64 range.
std::int64_t round_clamped(double value, std::int64_t limit) {
  // Written as a negated test so that NaN, which fails every comparison, also gives 0.
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(limit)) return limit;
  return std::min<std::int64_t>(std::llround(value), limit);
}

}  // namespace

FrameRange frame_range_from_seconds(double offset, double duration, std::int32_t samplerate,
                                    std::int64_t total) {
  total = std::max<std::int64_t>(total, 0);
  const double rate = static_cast<double>(samplerate);
  FrameRange range;
  range.start = offset > 0.0 ? round_clamped(rate * offset, total) : 0;
  const std::int64_t rest = total - range.start;
  const bool to_end = !(duration >= 0.0) || std::isinf(duration);
  // With 100 frames at 10 Hz, offset 8 and duration 5 give start 80 and a count of 50 cut to 20.
  range.count = to_end ? rest : round_clamped(rate * duration, rest);
  return range;
}

}  // namespace wispen::audio
