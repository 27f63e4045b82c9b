// One-shot FFmpeg decoding: the probe behind info() and the whole-stream or time-range decode
// behind load() for every input without a built-in decoder. FFmpeg demultiplexes, decodes and
// converts to interleaved float32 at the stream's own rate; resampling happens elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "audio/audio_types.h"
#include "audio/libav_input.h"

namespace wispen::audio {

// Index of the audio stream number `stream` (negative: the first), counting audio streams
// only; -1 when there is none. `audio_streams` receives the number of audio streams.
int choose_audio_stream(const AVFormatContext* context, std::int32_t stream,
                        std::int32_t* audio_streams);

// Applies the cheap probe settings and reads the stream parameters ("no stream info").
void probe_stream_info(AVFormatContext* context);

// Frames, rate, channels and audio stream count of stream number `stream`.
StreamInfo libav_stream_info(AVFormatContext* context, std::int32_t stream);

// Decodes stream number `stream` over the range (offset, duration) in seconds. `input_bytes`
// (0 when unknown) bounds the first output reservation.
DecodedAudio libav_decode_all(AVFormatContext* context, double offset, double duration,
                              std::int32_t threads, std::int32_t stream, std::int64_t input_bytes);

// Opens the file at `path` ("cannot open <path>") and decodes it.
DecodedAudio libav_decode_path(const std::string& path, double offset, double duration,
                               std::int32_t threads, std::int32_t stream);

// The same over an image in memory ("cannot open memory buffer").
DecodedAudio libav_decode_buffer(const unsigned char* data, std::int64_t size, double offset,
                                 double duration, std::int32_t threads, std::int32_t stream);

// Stream info of the file at `path` ("cannot open <path>") or of an image in memory ("cannot
// open memory buffer").
StreamInfo libav_path_info(const std::string& path, std::int32_t stream);
StreamInfo libav_buffer_info(const unsigned char* data, std::int64_t size, std::int32_t stream);

}  // namespace wispen::audio
