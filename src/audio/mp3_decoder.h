// MP3 decoding with dr_mp3 from a memory image (the mapped file or the bytes of load_bytes):
// float32 interleaved, the int16 output of load(dtype="int16"), and the stream description of
// info(). The decoder's output is trimmed to the stream's gapless timeline (mp3_gapless.h), so
// the frame counts are those of the audio the encoder was given.
#pragma once

#include "audio/audio_types.h"
#include "audio/wav_decoder.h"

namespace wispen::audio {

// Float32 interleaved decode of the range (options.offset, options.duration) in seconds; an
// input that does not open throws "cannot open mp3 <path>" (files) or "cannot decode mp3
// buffer" (images given as bytes).
DecodedAudio load_mp3(const InputSource& input, const DecodeOptions& options, OpenFailure failure);

// The same range as int16 samples (dr_mp3's own 16-bit conversion).
DecodedAudioInt16 load_mp3_int16(const InputSource& input, const DecodeOptions& options);

// Frames (the count load returns), rate and channels; channels 0 when the input does not open.
StreamInfo mp3_stream_info(const InputSource& input);

}  // namespace wispen::audio
