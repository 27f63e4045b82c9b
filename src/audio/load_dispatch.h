// Which decoder reads an input: the built-in WAV and FLAC decoders for their containers (when
// the caller allows them), FFmpeg for everything else, for MP3 and for any audio stream but the
// first. Also the resampling step that load() and load_bytes() apply after decoding.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_types.h"

namespace wispen::audio {

// True when `backend` ("auto" or "dr", exactly) and `stream` (0) allow the built-in decoders
// for an input of `kind`.
bool uses_builtin_decoder(ContainerKind kind, const std::string& backend, std::int32_t stream);

// Decodes a file (mapped into `input` when possible) at its native rate.
DecodedAudio load_by_container(const InputSource& input, ContainerKind kind,
                               const std::string& backend, double offset, double duration,
                               std::int32_t threads, std::int32_t stream);

// Decodes an image given as bytes (load_bytes); with `strict` false a failing built-in decoder
// hands the image to FFmpeg instead.
DecodedAudio load_buffer(const unsigned char* data, std::int64_t size, double offset,
                         double duration, std::int32_t threads, std::int32_t stream, bool strict);

// Resamples `decoded` to `sr` in place when sr differs from its rate and it holds frames.
void resample_decoded(DecodedAudio& decoded, std::int32_t sr, std::int32_t recipe);

// info() of a file and info_bytes() of an image (the kind decides the prober).
StreamInfo path_stream_info(const std::string& path, ContainerKind kind, std::int32_t stream);
StreamInfo buffer_stream_info(const unsigned char* data, std::int64_t size, ContainerKind kind,
                              std::int32_t stream);

}  // namespace wispen::audio
