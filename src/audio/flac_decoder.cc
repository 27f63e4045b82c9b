#include "audio/flac_decoder.h"

#include <memory>

#include "audio/decode_threads.h"
#include "audio/dr_libs.h"
#include "audio/frame_range.h"
#include "audio/growing_read.h"

namespace wispen::audio {

namespace {

struct FlacCloser {
  void operator()(wispen_drflac* flac) const { wispen_drflac_close(flac); }
};
using FlacDecoder = std::unique_ptr<wispen_drflac, FlacCloser>;

FlacDecoder open_flac(const InputSource& input) {
  FlacDecoder flac(input.in_memory()
                       ? wispen_drflac_open_memory(input.data, static_cast<size_t>(input.size))
                       : wispen_drflac_open_file(input.path.c_str()));
  if (flac && wispen_drflac_format(flac.get()).channels == 0) flac.reset();
  return flac;
}

// A total of 0 in the stream info means "unknown": the stream is then read to its end.
std::int64_t stream_total(const wispen_dr_format& format, bool& known) {
  known = format.total_frames != 0;
  return known ? static_cast<std::int64_t>(format.total_frames & 0x7fffffffffffffffULL)
               : INT64_MAX / 4;
}

std::int64_t decode_flac_parallel(const InputSource& input, FrameRange range, std::int32_t channels,
                                  float* out) {
  FramesDelivered delivered(range.count);
  run_parallel_ranges(
      range.count, kParallelDecodeGrain, decode_thread_count(),
      [&](std::int64_t begin, std::int64_t end) {
        FlacDecoder task = open_flac(input);
        if (!task) return delivered.lower_to(begin);
        if (!wispen_drflac_seek(task.get(), static_cast<std::uint64_t>(range.start + begin))) {
          return delivered.lower_to(begin);
        }
        const auto got = static_cast<std::int64_t>(wispen_drflac_read_f32(
            task.get(), static_cast<std::uint64_t>(end - begin), out + begin * channels));
        if (got < end - begin) delivered.lower_to(begin + got);
      });
  return delivered.value();
}

}  // namespace

DecodedAudio load_flac(const InputSource& input, const DecodeOptions& options,
                       OpenFailure failure) {
  FlacDecoder flac = open_flac(input);
  if (!flac) {
    if (failure == OpenFailure::Buffer) throw_audio_error("dr", "cannot decode flac buffer");
    throw_audio_error("dr", "cannot open flac " + input.path);
  }
  const wispen_dr_format format = wispen_drflac_format(flac.get());
  bool total_known = false;
  const std::int64_t total = stream_total(format, total_known);
  DecodedAudio result;
  result.channels = static_cast<std::int32_t>(format.channels);
  result.samplerate = static_cast<std::int32_t>(format.sample_rate & 0x7fffffff);
  const FrameRange range =
      frame_range_from_seconds(options.offset, options.duration, result.samplerate, total);
  const std::int32_t channels = result.channels;
  const std::int64_t reserve = plausible_frames(range.count, channels, input.size);

  if (total_known && input.in_memory() && failure == OpenFailure::File && reserve == range.count &&
      should_decode_in_parallel(range.count, options)) {
    flac.reset();
    result.samples.resize(static_cast<std::size_t>(range.count) * channels);
    result.frames = decode_flac_parallel(input, range, channels, result.samples.data());
    result.samples.resize(static_cast<std::size_t>(result.frames) * channels);
    return result;
  }
  if (range.start > 0 && !wispen_drflac_seek(flac.get(), static_cast<std::uint64_t>(range.start))) {
    return result;
  }
  result.frames = read_frames_growing(
      result.samples, channels, range.count, reserve, [&](float* dst, std::int64_t n) {
        return static_cast<std::int64_t>(
            wispen_drflac_read_f32(flac.get(), static_cast<std::uint64_t>(n), dst));
      });
  return result;
}

StreamInfo flac_stream_info(const InputSource& input) {
  StreamInfo info;
  FlacDecoder flac = open_flac(input);
  if (!flac) return info;
  const wispen_dr_format format = wispen_drflac_format(flac.get());
  info.frames = static_cast<std::int64_t>(format.total_frames & 0x7fffffffffffffffULL);
  info.samplerate = static_cast<std::int32_t>(format.sample_rate & 0x7fffffff);
  info.channels = static_cast<std::int32_t>(format.channels);
  info.streams = 1;
  return info;
}

}  // namespace wispen::audio
