// The rule that turns an offset and a duration in seconds into a range of frames, shared by all
// built-in decoders: round to the nearest frame (halves away from zero), offsets at or below
// zero (or NaN) start at frame 0, a negative (or NaN, or infinite) duration reads to the end.
#pragma once

#include <cstdint>

namespace wispen::audio {

struct FrameRange {
  std::int64_t start = 0;
  std::int64_t count = 0;
};

// Range of a stream of `total` frames at `samplerate`. Huge or infinite values are clamped to
// the stream before rounding, so every input gives a range inside [0, total].
FrameRange frame_range_from_seconds(double offset, double duration, std::int32_t samplerate,
                                    std::int64_t total);

}  // namespace wispen::audio
