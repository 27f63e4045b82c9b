// The abstract encoder of the audio module. Every writer takes interleaved float32 frames and
// is used in one order: construct, write any number of times (also zero), close, then
// take_bytes for memory output, then destroy.
#pragma once

#include <cstdint>
#include <vector>

namespace wispen::audio {

struct NativeWriter {
  // Closes a writer that is still open, swallowing failures, and frees everything.
  virtual ~NativeWriter() = default;
  // Appends `frames` frames of one float32 sample per channel.
  virtual void write(const float* interleaved, std::int64_t frames) = 0;
  // Finishes the output; a second call does nothing.
  virtual void close() = 0;
  // Moves the finished in-memory image out; empty for file targets or before close.
  virtual std::vector<std::uint8_t> take_bytes() = 0;
};

}  // namespace wispen::audio
