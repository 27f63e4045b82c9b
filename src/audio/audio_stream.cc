/*
 * Frames travel from reader_ through read_native, which mixes the channels down when mix_ is set,
 * into block_, and from there through libsoxr into the caller's buffer; without a rate change they
 * skip block_. The cursor, the block length and eof_ carry a partly used block from one read to
 * the next, so seek resets them together with the resampler. read_all_streamed puts a QueueReader
 * under the same class and drains it into one growing buffer.
 */
#include "audio/audio_stream.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/growing_read.h"
#include "audio/queue_reader.h"
#include "audio/sample_convert.h"
#include "common/os/flush_to_zero.h"

namespace wispen::audio {

namespace {

// truncate(x) for a non-negative finite x, saturated to the int64 range.
std::int64_t truncate_frames(double x) {
  // Written as a negation so that NaN also gives 0 instead of reaching the cast.
  if (!(x > 0.0)) return 0;
  // 2^63 is about 9.223e18, so everything below this bound fits the cast.
  if (x >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(x);
}

}  // namespace

AudioStream::AudioStream(std::unique_ptr<NativeReader> reader, std::int32_t sr, bool mono,
                         std::int32_t recipe)
    : reader_(std::move(reader)) {
  if (!reader_ || reader_->channels <= 0 || reader_->samplerate <= 0) {
    throw_audio_error("stream", "invalid native reader");
  }
  mix_ = mono && reader_->channels > 1;
  channels_ = mix_ ? 1 : reader_->channels;
  samplerate_ = sr >= 1 ? sr : reader_->samplerate;
  // The resampler is built for the channel count after mixing, so stereo mixed to mono is
  // resampled as one channel.
  if (samplerate_ != reader_->samplerate) {
    resampler_ =
        make_soxr(reader_->samplerate, samplerate_, static_cast<std::uint32_t>(channels_), recipe);
  }
}

std::int64_t AudioStream::read_native(float* out, std::int64_t n) {
  if (!mix_) return reader_->read(out, n);
  mix_scratch_.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(reader_->channels));
  const std::int64_t got = reader_->read(mix_scratch_.data(), n);
  if (got > 0) mono_mix(mix_scratch_.data(), reader_->channels, out, got);
  return got;
}

std::int64_t AudioStream::read(float* out, std::int64_t n) {
  if (n <= 0) return 0;
  if (!resampler_) return read_native(out, n);
  const ScopedFlushToZero flush_to_zero;
  const auto width = static_cast<std::size_t>(channels_);
  std::int64_t done = 0;
  bool produced = false;
  do {
    // libsoxr may take only part of a block, so a new one is read only when the last is used up.
    if (block_cursor_ >= block_frames_ && !eof_) {
      block_.resize(width * static_cast<std::size_t>(kBlockFrames));
      // A negative result from the reader counts as 0 frames and so ends the stream.
      block_frames_ = std::max<std::int64_t>(read_native(block_.data(), kBlockFrames), 0);
      block_cursor_ = 0;
      eof_ = block_frames_ == 0;
    }
    const float* in =
        eof_ ? nullptr : block_.data() + static_cast<std::size_t>(block_cursor_) * width;
    const std::size_t in_frames =
        eof_ ? 0 : static_cast<std::size_t>(block_frames_ - block_cursor_);
    std::size_t used = 0;
    std::size_t made = 0;
    // Null input tells libsoxr that the input has ended, and it then hands out the frames still
    // held in its filter.
    soxr_process(resampler_.get(), in, in_frames, eof_ ? nullptr : &used,
                 out + static_cast<std::size_t>(done) * width, static_cast<std::size_t>(n - done),
                 &made);
    block_cursor_ += static_cast<std::int64_t>(used);
    done += static_cast<std::int64_t>(made);
    // Before the end, a round without output is normal while the filter fills. After it, the first
    // round that makes nothing ends the loop.
    produced = made > 0;
  } while (done < n && (!eof_ || produced));
  return done;
}

std::int64_t AudioStream::length() const {
  const std::int64_t frames = reader_->frames;
  if (frames < 0) return -1;
  if (samplerate_ == reader_->samplerate) return frames;
  return truncate_frames(static_cast<double>(frames) * samplerate_ / reader_->samplerate);
}

bool AudioStream::seek(std::int64_t frame) {
  if (frame < 0) return false;
  // Rounds to the nearest native frame: output frame 1000 at 48000 Hz over a 44100 Hz reader is
  // 918.75, so native frame 919.
  const std::int64_t native = samplerate_ == reader_->samplerate
                                  ? frame
                                  : truncate_frames(static_cast<double>(reader_->samplerate) *
                                                        static_cast<double>(frame) / samplerate_ +
                                                    0.5);
  // The reader moves first, so a refusal leaves the current block and the filter state usable.
  if (!reader_->seek(native)) return false;
  eof_ = false;
  block_frames_ = 0;
  block_cursor_ = 0;
  if (resampler_) soxr_clear(resampler_.get());
  return true;
}

DecodedAudio read_all_streamed(std::unique_ptr<NativeReader> reader, std::int32_t sr,
                               std::int32_t recipe, std::int64_t input_bytes) {
  if (!reader || reader->channels <= 0 || reader->samplerate <= 0) {
    throw_audio_error("stream", "invalid native reader");
  }
  const ScopedFlushToZero flush_to_zero;
  // Read before the reader is moved into the QueueReader below.
  const std::int32_t native_rate = reader->samplerate;
  AudioStream stream(std::make_unique<QueueReader>(std::move(reader)), sr, false, recipe);
  DecodedAudio decoded;
  decoded.channels = stream.channels();
  decoded.samplerate = stream.samplerate();
  // The length is only the header's claim: the first reservation is capped by what the input's
  // size makes plausible (scaled by the rate change), and the result grows as frames arrive.
  const std::int64_t length = stream.length();
  // The rate ratio rounded up, at least 1: 44100 to 48000 gives 2, 48000 to 16000 gives 1.
  const double growth =
      std::max(1.0, std::ceil(static_cast<double>(decoded.samplerate) / native_rate));
  // Clamping before the 64 spare frames are added keeps the sum from overflowing when the length
  // is saturated.
  const std::int64_t reserve =
      length > 0 ? plausible_frames(std::min(length, INT64_MAX - 64) + 64, decoded.channels,
                                    input_bytes > 0 ? truncate_frames(input_bytes * growth) : 0)
                 : 0;
  decoded.frames = read_frames_growing(
      decoded.samples, decoded.channels, INT64_MAX / std::max(decoded.channels, 1), reserve,
      [&](float* out, std::int64_t n) { return stream.read(out, n); });
  return decoded;
}

}  // namespace wispen::audio
