// Which decoder reads an input: the built-in WAV and FLAC decoders for their containers (when
// the caller allows them), FFmpeg for everything else, for MP3 and for any audio stream but the
// first. Also the resampling step that load() and load_bytes() apply after decoding.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_types.h"

namespace wispen::audio {

// True when `backend` is a word that allows the built-in decoders ("auto" or "dr", exactly);
// any other text forces FFmpeg.
bool backend_allows_builtin(const std::string& backend);

// True when the options (built-in decoders allowed, stream 0) let a built-in decoder read an
// input of `kind`.
bool uses_builtin_decoder(ContainerKind kind, const DecodeOptions& options);

// Decodes a file (mapped into `input` when possible) at its native rate.
DecodedAudio load_by_container(const InputSource& input, ContainerKind kind,
                               const DecodeOptions& options);

// Decodes an image given as bytes (load_bytes); with `strict` false a failing built-in decoder
// hands the image to FFmpeg instead. The built-in decoders never split a buffer's decode.
DecodedAudio load_buffer(const unsigned char* data, std::int64_t size, const DecodeOptions& options,
                         bool strict);

// Output frames may be at most this many times the decoded input frames.
inline constexpr std::int64_t kMaxResampleGrowth = 1024;

// Resamples `decoded` to `sr` in place when sr differs from its rate and it holds frames, on the
// calling thread only when `serial`. A rate pair that would make the output more than
// kMaxResampleGrowth times the input is refused before anything is allocated (a header that
// claims 1 Hz cannot turn a small file into gigabytes).
void resample_decoded(DecodedAudio& decoded, std::int32_t sr, std::int32_t recipe, bool serial);

// info() of a file (mapped into `input` when possible) and info_bytes() of an image (the kind
// decides the prober).
StreamInfo path_stream_info(const InputSource& input, ContainerKind kind, std::int32_t stream);
StreamInfo buffer_stream_info(const unsigned char* data, std::int64_t size, ContainerKind kind,
                              std::int32_t stream);

}  // namespace wispen::audio
