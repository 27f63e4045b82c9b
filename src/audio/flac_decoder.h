// FLAC decoding with dr_flac into float32 interleaved frames, split over the worker pool for
// long inputs. A stream whose header gives no total length is decoded to its end.
#pragma once

#include "audio/audio_types.h"
#include "audio/wav_decoder.h"

namespace wispen::audio {

// Float32 interleaved decode of the range (options.offset, options.duration) in seconds; a
// failed open throws "cannot open flac <path>" (files) or "cannot decode flac buffer" (images
// given as bytes).
DecodedAudio load_flac(const InputSource& input, const DecodeOptions& options, OpenFailure failure);

// Frames (0 when unknown), rate and channels from the stream info; channels 0 when the input
// does not open.
StreamInfo flac_stream_info(const InputSource& input);

}  // namespace wispen::audio
