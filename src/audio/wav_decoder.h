// WAV, RF64 and W64 decoding with dr_wav: float32 interleaved (split over the worker pool for
// long files), the int16 output of load(dtype="int16"), and the planar float32 read of 16-bit
// PCM files. Inputs are memory images (the mapped file) or, when a file could not be mapped, a
// path. 16-bit PCM in a memory image is converted straight from the image, without dr_wav's
// copy, in slices on the worker pool for long files; everything else goes through dr_wav.
#pragma once

#include "audio/audio_types.h"

namespace wispen::audio {

// Where an input comes from, which decides what a failed open reports ("cannot open wav <path>"
// for files, "cannot decode wav buffer" for images given as bytes) and whether a long decode
// may be split over the worker pool (files only; bytes decode on the calling thread).
enum class OpenFailure { File, Buffer };

// Float32 interleaved decode of the range (options.offset, options.duration) in seconds.
DecodedAudio load_wav(const InputSource& input, const DecodeOptions& options, OpenFailure failure);

// The same range as int16 samples (dr_wav's own 16-bit conversion).
DecodedAudioInt16 load_wav_int16(const InputSource& input, const DecodeOptions& options);

// Planar float32 (channel c at values c*frames .. c*frames + frames - 1) of a 16-bit PCM WAV;
// channels 0 when the input does not open or holds another sample format.
DecodedAudio load_wav_planar(const InputSource& input, const DecodeOptions& options);

// Frames, rate and channels from the header; channels 0 when the input does not open.
StreamInfo wav_stream_info(const InputSource& input);

}  // namespace wispen::audio
