// The writer for a container name, and the planar-to-interleaved copy the Python entry points
// make before writing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/native_writer.h"

namespace wispen::audio {

// "wav" (exactly): the WAV writer with `subtype`. Otherwise FFmpeg: for memory output the
// container names the muxer ("aac" meaning "adts"); for file output the muxer follows `path`
// and the container is not used. File bytes go to `output_path` (a temporary beside `path`,
// or `path` itself); `path` names the file in messages.
std::unique_ptr<NativeWriter> make_writer(const std::string& container, const std::string& path,
                                          bool to_memory, std::int32_t channels,
                                          std::int32_t samplerate, const std::string& subtype,
                                          std::int64_t bitrate, std::int32_t compression_level,
                                          const std::string& output_path);

// (channels, frames) planar samples into frames interleaved frames of `channels` samples.
void interleave_planar(const float* planar, std::int32_t channels, std::int64_t frames,
                       float* interleaved);

}  // namespace wispen::audio
