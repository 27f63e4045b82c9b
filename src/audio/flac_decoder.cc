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

// Split decode: each task opens its own decoder over the same memory image, seeks to its
// first frame and reads its range. Seeks go by the frame numbers in the frame headers, while
// the serial read simply concatenates the frames it can decode, dropping a frame whose CRC
// fails; the two agree only while every frame lies where its header says. So each task checks
// that (read_f32_aligned), and the first place where it fails, if it comes before the end of
// what was delivered, sends the whole range to the serial read. Returns the frames delivered,
// or -1 when the serial read must decode the range.
std::int64_t decode_flac_parallel(const InputSource& input, FrameRange range, std::int32_t channels,
                                  float* out) {
  FramesDelivered delivered(range.count);
  FramesDelivered differs(INT64_MAX);
  run_parallel_ranges(
      range.count, kParallelDecodeGrain, decode_thread_count(),
      [&](std::int64_t begin, std::int64_t end) {
        FlacDecoder task = open_flac(input);
        if (!task ||
            !wispen_drflac_seek(task.get(), static_cast<std::uint64_t>(range.start + begin))) {
          return differs.lower_to(begin);
        }
        int aligned = 1;
        const auto got = static_cast<std::int64_t>(wispen_drflac_read_f32_aligned(
            task.get(), static_cast<std::uint64_t>(end - begin), out + begin * channels, &aligned));
        if (!aligned) return differs.lower_to(begin + got);
        if (got < end - begin) delivered.lower_to(begin + got);
      });
  return differs.value() < delivered.value() ? -1 : delivered.value();
}

// The serial read of the range into `out`, which has room for range.count frames.
std::int64_t decode_flac_serially(FlacDecoder& flac, FrameRange range, float* out) {
  if (range.start > 0 && !wispen_drflac_seek(flac.get(), static_cast<std::uint64_t>(range.start))) {
    return 0;
  }
  return static_cast<std::int64_t>(
      wispen_drflac_read_f32(flac.get(), static_cast<std::uint64_t>(range.count), out));
}

// A stream without a sample rate anywhere cannot be placed in time: refused, never rate 0.
void check_sample_rate(const wispen_dr_format& format, const InputSource& input) {
  if (format.sample_rate != 0) return;
  throw_audio_error("dr", input.in_memory() && input.path.empty()
                              ? std::string("no sample rate in flac buffer")
                              : "no sample rate in flac " + input.path);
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
  check_sample_rate(format, input);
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
    result.samples.resize(static_cast<std::size_t>(range.count) * channels);
    result.frames = decode_flac_parallel(input, range, channels, result.samples.data());
    if (result.frames < 0) result.frames = decode_flac_serially(flac, range, result.samples.data());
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
  check_sample_rate(format, input);
  info.frames = static_cast<std::int64_t>(format.total_frames & 0x7fffffffffffffffULL);
  info.samplerate = static_cast<std::int32_t>(format.sample_rate & 0x7fffffff);
  info.channels = static_cast<std::int32_t>(format.channels);
  info.streams = 1;
  return info;
}

}  // namespace wispen::audio
