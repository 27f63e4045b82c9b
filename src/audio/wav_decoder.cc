#include "audio/wav_decoder.h"

#include <cstring>

#include "audio/decode_threads.h"
#include "audio/dr_libs.h"
#include "audio/frame_range.h"
#include "audio/growing_read.h"
#include "audio/riff_chunks.h"
#include "audio/sample_convert.h"

namespace wispen::audio {

namespace {

constexpr std::int64_t kBlockFrames = 8192;

// dr_wav on the input, or null when it does not open or when its chunk list would not lead
// dr_wav's walk forward through the image (dr_wav would loop for ever on some of those).
wispen_drwav* open_wav(const InputSource& input) {
  if (input.in_memory()) {
    if (!riff_chunk_problem(input.data, input.size, ChunkWalk::UpToData).empty()) return nullptr;
    return wispen_drwav_open_memory(input.data, static_cast<size_t>(input.size));
  }
  if (!riff_file_chunk_problem(input.path, ChunkWalk::UpToData).empty()) return nullptr;
  return wispen_drwav_open_file(input.path.c_str());
}

// One open dr_wav decoder; closed when it goes out of scope.
class WavDecoder {
 public:
  explicit WavDecoder(const InputSource& input) : wav_(open_wav(input)) {
    if (wav_ != nullptr) format_ = wispen_drwav_format(wav_);
  }
  ~WavDecoder() { wispen_drwav_close(wav_); }
  WavDecoder(const WavDecoder&) = delete;
  WavDecoder& operator=(const WavDecoder&) = delete;

  bool is_open() const {
    return wav_ != nullptr && format_.channels > 0 && format_.channels <= 65535;
  }
  wispen_drwav* get() { return wav_; }
  std::int32_t channels() const { return static_cast<std::int32_t>(format_.channels); }
  std::int32_t samplerate() const {
    return static_cast<std::int32_t>(format_.sample_rate & 0x7fffffff);
  }
  std::int64_t total() const {
    return static_cast<std::int64_t>(format_.total_frames & 0x7fffffffffffffffULL);
  }
  // dr_wav opens any format tag but decodes only these; a file in another codec (MP3 or GSM in
  // a WAV, say) would read as zero frames, so it counts as not opened for decoding.
  bool is_decodable() const {
    switch (format_.format_tag) {
      case 0x1:
      case 0x2:
      case 0x3:
      case 0x6:
      case 0x7:
      case 0x11:
        return is_open();
      default:
        return false;
    }
  }
  // An ADPCM stream with a bad block header: it is decoded from its start only, never split.
  bool blocks_damaged() const { return wispen_drwav_blocks_damaged(wav_) != 0; }
  // 16-bit PCM that can be converted straight from the memory image (take_s16).
  bool can_take_s16() const { return wispen_drwav_can_take_s16(wav_) != 0; }
  bool is_pcm16() const {
    return format_.format_tag == WISPEN_DR_FORMAT_PCM && format_.bits_per_sample == 16;
  }
  FrameRange range(double offset, double duration) const {
    return frame_range_from_seconds(offset, duration, samplerate(), total());
  }
  void seek(std::int64_t frame) {
    if (frame > 0) wispen_drwav_seek(wav_, static_cast<std::uint64_t>(frame));
  }

 private:
  wispen_drwav* wav_;
  wispen_dr_format format_{};
};

void throw_open_failure(const InputSource& input, OpenFailure failure) {
  if (failure == OpenFailure::Buffer) throw_audio_error("dr", "cannot decode wav buffer");
  throw_audio_error("dr", "cannot open wav " + input.path);
}

// Reads 16-bit frames in blocks and hands each block (frames, first frame index) to convert.
template <class Convert>
std::int64_t read_s16_blocks(wispen_drwav* wav, std::int32_t channels, std::int64_t count,
                             Convert&& convert) {
  Int16Samples scratch(static_cast<std::size_t>(channels) * kBlockFrames);
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t block = std::min(kBlockFrames, count - done);
    const auto n = static_cast<std::int64_t>(
        wispen_drwav_read_s16(wav, static_cast<std::uint64_t>(block), scratch.data()));
    if (n <= 0) break;
    convert(scratch.data(), n, done);
    done += n;
    if (n < block) break;
  }
  return done;
}

// 16-bit PCM as float32 interleaved: int16 blocks converted by int16_to_float.
std::int64_t read_s16_as_float(wispen_drwav* wav, std::int32_t channels, std::int64_t count,
                               float* out) {
  return read_s16_blocks(wav, channels, count,
                         [&](const std::int16_t* block, std::int64_t n, std::int64_t at) {
                           int16_to_float(block, out + at * channels, n * channels);
                         });
}

// 16-bit PCM converted straight from the memory image into `out`, which is sized to the frames
// the image holds (so a header claiming more reserves nothing); a long range of a file is
// converted in slices on the worker pool.
std::int64_t convert_s16_image(WavDecoder& decoder, std::int64_t count, bool may_split,
                               const DecodeOptions& options, FloatSamples& out) {
  const unsigned char* bytes = nullptr;
  const auto frames = static_cast<std::int64_t>(
      wispen_drwav_take_s16(decoder.get(), static_cast<std::uint64_t>(count), &bytes));
  const std::int64_t width = decoder.channels();
  out.resize(static_cast<std::size_t>(frames * width));
  float* dst = out.data();
  auto convert = [&](std::int64_t begin, std::int64_t end) {
    int16_bytes_to_float(bytes + 2 * begin * width, dst + begin * width, (end - begin) * width);
  };
  if (may_split && should_decode_in_parallel(frames, options)) {
    run_parallel_ranges(frames, kParallelDecodeGrain, decode_thread_count(), convert);
  } else {
    convert(0, frames);
  }
  return frames;
}

// Split decode: each task opens its own decoder over the same memory image.
std::int64_t decode_wav_parallel(const InputSource& input, FrameRange range, std::int32_t channels,
                                 float* out) {
  FramesDelivered delivered(range.count);
  run_parallel_ranges(
      range.count, kParallelDecodeGrain, decode_thread_count(),
      [&](std::int64_t begin, std::int64_t end) {
        WavDecoder task(input);
        // A task that cannot reach its first frame would read from the wrong place.
        if (!task.is_decodable() ||
            !wispen_drwav_seek(task.get(), static_cast<std::uint64_t>(range.start + begin))) {
          return delivered.lower_to(begin);
        }
        const auto got = static_cast<std::int64_t>(wispen_drwav_read_f32(
            task.get(), static_cast<std::uint64_t>(end - begin), out + begin * channels));
        if (got < end - begin) delivered.lower_to(begin + got);
      });
  return delivered.value();
}

}  // namespace

DecodedAudio load_wav(const InputSource& input, const DecodeOptions& options, OpenFailure failure) {
  WavDecoder decoder(input);
  if (!decoder.is_decodable()) throw_open_failure(input, failure);
  wispen_drwav* wav = decoder.get();
  const FrameRange range = decoder.range(options.offset, options.duration);
  DecodedAudio result;
  result.channels = decoder.channels();
  result.samplerate = decoder.samplerate();
  const std::int32_t channels = result.channels;
  const std::int64_t reserve = plausible_frames(range.count, channels, input.size);

  if (decoder.is_pcm16()) {
    decoder.seek(range.start);
    if (decoder.can_take_s16()) {
      result.frames = convert_s16_image(decoder, range.count, failure == OpenFailure::File, options,
                                        result.samples);
      return result;
    }
    result.frames = read_frames_growing(
        result.samples, channels, range.count, reserve,
        [&](float* dst, std::int64_t n) { return read_s16_as_float(wav, channels, n, dst); });
    return result;
  }
  if (input.in_memory() && failure == OpenFailure::File && reserve == range.count &&
      !decoder.blocks_damaged() && should_decode_in_parallel(range.count, options)) {
    result.samples.resize(static_cast<std::size_t>(range.count) * channels);
    result.frames = decode_wav_parallel(input, range, channels, result.samples.data());
    result.samples.resize(static_cast<std::size_t>(result.frames) * channels);
    return result;
  }
  decoder.seek(range.start);
  result.frames = read_frames_growing(
      result.samples, channels, range.count, reserve, [&](float* dst, std::int64_t n) {
        return static_cast<std::int64_t>(
            wispen_drwav_read_f32(wav, static_cast<std::uint64_t>(n), dst));
      });
  return result;
}

DecodedAudioInt16 load_wav_int16(const InputSource& input, const DecodeOptions& options) {
  WavDecoder decoder(input);
  if (!decoder.is_decodable()) throw_open_failure(input, OpenFailure::File);
  wispen_drwav* wav = decoder.get();
  const FrameRange range = decoder.range(options.offset, options.duration);
  DecodedAudioInt16 result;
  result.channels = decoder.channels();
  result.samplerate = decoder.samplerate();
  decoder.seek(range.start);
  result.frames = read_frames_growing(result.samples, result.channels, range.count,
                                      plausible_frames(range.count, result.channels, input.size),
                                      [&](std::int16_t* dst, std::int64_t n) {
                                        return static_cast<std::int64_t>(wispen_drwav_read_s16(
                                            wav, static_cast<std::uint64_t>(n), dst));
                                      });
  return result;
}

DecodedAudio load_wav_planar(const InputSource& input, const DecodeOptions& options) {
  WavDecoder decoder(input);
  DecodedAudio result;
  if (!decoder.is_open() || !decoder.is_pcm16()) return result;
  wispen_drwav* wav = decoder.get();
  const FrameRange range = decoder.range(options.offset, options.duration);
  const std::int32_t channels = decoder.channels();
  decoder.seek(range.start);

  // Planes are laid out for `capacity` frames; when the input ends early or the capacity must
  // grow, the planes are moved so that they stay adjacent.
  std::int64_t capacity = plausible_frames(range.count, channels, input.size);
  FloatSamples planes(static_cast<std::size_t>(capacity) * channels);
  FloatSamples scratch;
  std::int64_t done = 0;
  auto repack = [&](std::int64_t new_stride) {
    // Moves plane c from c*capacity to c*new_stride (planes upwards from the last when growing).
    if (new_stride > capacity) {
      planes.resize(static_cast<std::size_t>(new_stride) * channels);
      for (std::int32_t c = channels - 1; c >= 1; --c) {
        std::memmove(planes.data() + c * new_stride, planes.data() + c * capacity,
                     sizeof(float) * done);
      }
    } else {
      for (std::int32_t c = 1; c < channels; ++c) {
        std::memmove(planes.data() + c * new_stride, planes.data() + c * capacity,
                     sizeof(float) * done);
      }
      planes.resize(static_cast<std::size_t>(new_stride) * channels);
    }
    capacity = new_stride;
  };
  while (done < range.count) {
    if (done == capacity)
      repack(std::min(range.count, std::max(capacity * 2, reserve_step_frames(channels))));
    const std::int64_t want = capacity - done;
    const std::int64_t got = read_s16_blocks(
        wav, channels, want, [&](const std::int16_t* block, std::int64_t n, std::int64_t at) {
          const std::int64_t frame = done + at;
          if (channels == 1) {
            int16_to_float(block, planes.data() + frame, n);
          } else if (channels == 2) {
            deinterleave_stereo_int16(block, planes.data() + frame,
                                      planes.data() + capacity + frame, n);
          } else {
            scratch.resize(static_cast<std::size_t>(channels) * kBlockFrames);
            int16_to_float(block, scratch.data(), n * channels);
            for (std::int32_t c = 0; c < channels; ++c) {
              float* plane = planes.data() + c * capacity + frame;
              for (std::int64_t j = 0; j < n; ++j) plane[j] = scratch[j * channels + c];
            }
          }
        });
    done += got;
    if (got < want) break;
  }
  if (done < capacity) repack(done);
  result.samples = std::move(planes);
  result.channels = channels;
  result.samplerate = decoder.samplerate();
  result.frames = done;
  return result;
}

StreamInfo wav_stream_info(const InputSource& input) {
  WavDecoder decoder(input);
  StreamInfo info;
  if (!decoder.is_open()) return info;
  info.frames = decoder.total();
  info.samplerate = decoder.samplerate();
  info.channels = decoder.channels();
  info.streams = 1;
  return info;
}

}  // namespace wispen::audio
