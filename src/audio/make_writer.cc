/*
 * Picks the encoder backend for an output and reorders planar samples into the interleaved layout
 * that writers take. The WAV branch is tested first, so everything else reaches FFmpeg, with a
 * muxer name for memory or a path for files.
 */
#include "audio/make_writer.h"

#include <algorithm>

#include "audio/libav_writer.h"
#include "audio/wav_writer.h"

namespace wispen::audio {

std::unique_ptr<NativeWriter> make_writer(const std::string& container, const std::string& path,
                                          bool to_memory, std::int32_t channels,
                                          std::int32_t samplerate, const std::string& subtype,
                                          std::int64_t bitrate, std::int32_t compression_level,
                                          const std::string& output_path) {
  if (container == "wav") {
    // Memory output gets an empty destination, while the path is still passed for messages.
    return std::make_unique<WavWriter>(to_memory ? std::string() : output_path, channels,
                                       samplerate, subtype, to_memory, path);
  }
  if (to_memory) {
    return std::make_unique<LibavWriter>(container == "aac" ? "adts" : container, true, channels,
                                         samplerate, bitrate, compression_level, std::string());
  }
  // The muxer must be inferred from the final path, since a temporary output_path need not carry
  // the same extension.
  return std::make_unique<LibavWriter>(path, false, channels, samplerate, bitrate,
                                       compression_level, output_path);
}

void interleave_planar(const float* planar, std::int32_t channels, std::int64_t frames,
                       float* interleaved) {
  // In blocks of frames, so that the output block stays in cache while every channel is
  // spread into it.
  constexpr std::int64_t kBlockFrames = 2048;
  // Each channel's row spans all frames, not one block. With 2 channels and 3 frames, channel 1
  // starts at planar[3], and its first sample lands in interleaved[1].
  const auto stride = static_cast<std::size_t>(frames);
  for (std::int64_t begin = 0; begin < frames; begin += kBlockFrames) {
    // The last block may be short: 5000 frames give blocks of 2048, 2048 and 904.
    const std::int64_t end = std::min(frames, begin + kBlockFrames);
    for (std::int32_t c = 0; c < channels; ++c) {
      const float* row = planar + static_cast<std::size_t>(c) * stride;
      for (std::int64_t i = begin; i < end; ++i) interleaved[i * channels + c] = row[i];
    }
  }
}

}  // namespace wispen::audio
