// Output sizing for decoders whose frame count comes from a file header. A header can claim any
// length, so the first reservation is capped by what the input's size makes plausible and the
// output grows as frames actually arrive; a tiny crafted file cannot demand gigabytes.
#pragma once

#include <algorithm>
#include <cstdint>

namespace wispen::audio {

// Samples any reservation may hold whatever the input: 4 MiB of float32.
inline constexpr std::int64_t kMinReserveSamples = std::int64_t{1} << 20;

// Frames of `channels` samples in the smallest reservation step.
inline std::int64_t reserve_step_frames(std::int32_t channels) {
  return std::max<std::int64_t>(1, kMinReserveSamples / std::max(channels, 1));
}

// Frames that can be reserved up front for an input of `input_bytes` (0 when unknown): up to
// 32 bytes of float32 output per input byte (at least the minimum step), never more than
// `count`. Bounded in samples, so a header claiming thousands of channels gains nothing.
inline std::int64_t plausible_frames(std::int64_t count, std::int32_t channels,
                                     std::int64_t input_bytes) {
  const std::int64_t bytes = std::clamp<std::int64_t>(input_bytes, 0, INT64_MAX / 16);
  const std::int64_t samples = std::max(kMinReserveSamples, bytes * 8);
  return std::clamp<std::int64_t>(count, 0,
                                  std::max<std::int64_t>(1, samples / std::max(channels, 1)));
}

// Reads up to `count` frames of `channels` samples into `out` through read(dst, frames) ->
// frames read (fewer only at the end), starting with room for `reserve` frames and doubling as
// needed. `out` ends with exactly the frames read; returns their number.
template <class Vector, class Read>
std::int64_t read_frames_growing(Vector& out, std::int32_t channels, std::int64_t count,
                                 std::int64_t reserve, Read&& read) {
  const auto width = static_cast<std::size_t>(channels);
  std::int64_t capacity = std::clamp<std::int64_t>(reserve, 0, count);
  out.resize(static_cast<std::size_t>(capacity) * width);
  std::int64_t done = 0;
  while (done < count) {
    if (done == capacity) {
      capacity = std::min(count, std::max(capacity * 2, reserve_step_frames(channels)));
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
