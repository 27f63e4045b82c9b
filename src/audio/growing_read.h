// Output sizing for decoders whose frame count comes from a file header. A header can claim any
// length, so the first reservation is capped by what the input's size makes plausible and the
// output grows as frames actually arrive; a tiny crafted file cannot demand gigabytes.
#pragma once

#include <algorithm>
#include <cstdint>

namespace wispen::audio {

// Frames that can be reserved up front for an input of `input_bytes` (0 when unknown): up to
// 32 bytes of float32 output per input byte, at least 65536 frames, never more than `count`.
inline std::int64_t plausible_frames(std::int64_t count, std::int32_t channels, std::int64_t input_bytes) {
  const std::int64_t per_channel = std::max<std::int64_t>(input_bytes, 0) / std::max(channels, 1);
  const std::int64_t limit = std::max<std::int64_t>(65536, per_channel > (INT64_MAX / 16) ? INT64_MAX / 2 : per_channel * 8);
  return std::clamp<std::int64_t>(count, 0, limit);
}

// Reads up to `count` frames of `channels` samples into `out` through read(dst, frames) ->
// frames read (fewer only at the end), starting with room for `reserve` frames and doubling as
// needed. `out` ends with exactly the frames read; returns their number.
template <class Vector, class Read>
std::int64_t read_frames_growing(Vector& out, std::int32_t channels, std::int64_t count, std::int64_t reserve,
                                 Read&& read) {
  const auto width = static_cast<std::size_t>(channels);
  std::int64_t capacity = std::clamp<std::int64_t>(reserve, 0, count);
  out.resize(static_cast<std::size_t>(capacity) * width);
  std::int64_t done = 0;
  while (done < count) {
    if (done == capacity) {
      capacity = std::min(count, std::max<std::int64_t>(capacity * 2, 65536));
      out.resize(static_cast<std::size_t>(capacity) * width);
    }
    const std::int64_t want = capacity - done;
    const std::int64_t got = read(out.data() + static_cast<std::size_t>(done) * width, want);
    if (got <= 0) break;
    done += std::min(got, want);
    if (got < want) break;
  }
  out.resize(static_cast<std::size_t>(done) * width);
  return done;
}

}  // namespace wispen::audio
