// The incremental decoder behind audio streams: interleaved float32 frames at the stream's own
// rate, read in pieces, with seeking. Implementations own their decoder state.
#pragma once

#include <cstdint>

namespace wispen::audio {

class NativeReader {
 public:
  virtual ~NativeReader() = default;
  // Writes up to `frames` frames to `out`; fewer only at the end of the stream.
  virtual std::int64_t read(float* out, std::int64_t frames) = 0;
  // Moves to stream frame `frame`; false (and nothing changed) when that is impossible.
  virtual bool seek(std::int64_t frame) = 0;

  std::int32_t channels = 0;
  std::int32_t samplerate = 0;
  std::int64_t frames = -1;  // -1 when unknown
};

}  // namespace wispen::audio
