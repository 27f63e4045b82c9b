// The stream core: turns a NativeReader into output frames at a chosen rate and channel count,
// mixing to mono first when asked and then resampling with libsoxr, fed in native blocks.
// Also read_all_streamed, the whole-input decode of load_overlapped, which reads through a
// QueueReader so that decoding and resampling overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_types.h"
#include "audio/native_reader.h"
#include "audio/resampler.h"

namespace wispen::audio {

class AudioStream {
 public:
  // Native frames fed to the resampler per block.
  static constexpr std::int64_t kBlockFrames = 8192;

  // Takes over `reader`; throws "wispen/stream: invalid native reader" when it is null or has
  // no channels or rate. sr below 1 keeps the native rate; `recipe` is a libsoxr recipe.
  AudioStream(std::unique_ptr<NativeReader> reader, std::int32_t sr, bool mono,
              std::int32_t recipe);

  // Writes up to `frames` interleaved output frames; fewer only at the end (0 once drained).
  std::int64_t read(float* out, std::int64_t frames);
  // Moves to output frame `frame`; false (nothing changed) when negative or refused by the
  // reader. The resampler starts afresh from there.
  bool seek(std::int64_t frame);
  // Total output frames, -1 when the reader does not know its length.
  std::int64_t length() const;

  std::int32_t channels() const { return channels_; }
  std::int32_t samplerate() const { return samplerate_; }

 private:
  std::int64_t read_native(float* out, std::int64_t frames);

  std::unique_ptr<NativeReader> reader_;
  std::int32_t channels_ = 0;
  std::int32_t samplerate_ = 0;
  bool mix_ = false;
  SoxrHandle resampler_;  // null when the output rate is the reader's
  bool eof_ = false;
  std::vector<float> mix_scratch_;
  std::vector<float> block_;
  std::int64_t block_cursor_ = 0;
  std::int64_t block_frames_ = 0;
};

// Every frame of `reader` at rate sr (below 1: the native rate), all channels, decoded ahead on
// a thread of its own while this thread resamples. The calling thread's floating-point modes
// are as they were afterwards, and the decoding thread has ended when this returns or throws.
// `input_bytes` (0 when unknown) bounds the first reservation, whatever length the reader claims.
DecodedAudio read_all_streamed(std::unique_ptr<NativeReader> reader, std::int32_t sr,
                               std::int32_t recipe, std::int64_t input_bytes);

}  // namespace wispen::audio
