/*
 * Probes and decodes one audio stream of an opened input. libav_decode_all opens a decoder, seeks
 * near the start of the range, then feeds packets in and lets receive_frames hand each decoded
 * frame to RangeSink. The sink converts straight into the output vector, cuts the frame to the
 * time window and sets done, which ends both loops. The path and buffer functions open the input
 * and keep it alive until the work is finished.
 */
#include "audio/libav_decode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "audio/growing_read.h"
#include "audio/libav_convert.h"

namespace wispen::audio {

namespace {

constexpr double kNoEnd = 1e18;

[[noreturn]] void throw_libav_error(std::string_view message) {
  throw_audio_error("libav", message);
}

// Truncates a non-negative frame count, clamping what does not fit (or is NaN) first.
std::int64_t frames_clamped(double value) {
  // Written as a negated test so that NaN also ends here.
  if (!(value > 0.0)) return 0;
  // Casting an out-of-range double to an integer is undefined. The quarter leaves headroom for the
  // second of frames added to the hint later.
  if (value >= 9.0e18) return INT64_MAX / 4;
  return static_cast<std::int64_t>(value);
}

// State of one range decode: the trim window and the output.
struct RangeSink {
  FrameConverter& converter;
  DecodedAudio& result;
  bool trim;
  double start_s;
  double end_s;
  std::int64_t wanted;  // frames, -1 for no limit
  // Frames kept so far. samples is sized ahead of this count, so its size does not tell how much
  // is valid.
  std::int64_t frames = 0;
  bool done = false;

  void append(const AVFrame* frame, AVRational base) {
    const std::int32_t channels = result.channels;
    const double rate = result.samplerate;
    // A frame without a timestamp counts as starting at start_s, so nothing is cut from its front.
    const double t = frame->pts != AV_NOPTS_VALUE ? seconds(frame->pts, base) : start_s;
    const std::int64_t room = converter.max_output(frame);
    if (room <= 0) return;
    const auto width = static_cast<std::size_t>(channels);
    if (result.samples.size() < (frames + room) * width) {
      result.samples.resize(std::max(result.samples.size() * 2, (frames + room) * width));
    }
    float* tail = result.samples.data() + frames * width;
    const std::int64_t got = converter.convert_frame(frame, tail, room);
    if (got <= 0) return;
    std::int64_t skip = 0;
    // At 48000 Hz, a frame at 0.98 s with start_s = 1.0 skips 960 samples per channel; one wholly
    // before the start skips all of got.
    if (trim && t < start_s)
      skip = std::clamp<std::int64_t>(std::llround(std::min((start_s - t) * rate, 9.0e18)), 0, got);
    std::int64_t keep = got;
    if (trim && end_s < 1e17 && t + static_cast<double>(got) / rate > end_s) {
      // At 48000 Hz, 1024 samples starting at 1.99 s with end_s = 2.0 keep 480. A frame past the
      // end gives a negative value, and the maximum with skip then keeps nothing.
      const double until = std::clamp((end_s - t) * rate, -1.0, static_cast<double>(got));
      keep = std::min(got, std::max<std::int64_t>(skip, std::llround(until)));
      done = true;
    }
    // The destination lies before the source, so this overlapping forward copy is valid.
    if (skip > 0 && keep > skip) std::copy(tail + skip * width, tail + keep * width, tail);
    frames += std::max<std::int64_t>(keep - skip, 0);
    // Counting frames ends the decode even when timestamps are missing and t stays at start_s.
    if (wanted >= 0 && frames >= wanted) done = true;
  }
};

void receive_frames(AVCodecContext* decoder, AVFrame* frame, RangeSink& sink, AVRational base) {
  // A packet can yield no frame or several. Any non-zero code ends the loop, be it a need for more
  // input, the end of the stream or an error.
  while (!sink.done && avcodec_receive_frame(decoder, frame) == 0) {
    sink.append(frame, base);
    av_frame_unref(frame);
  }
}

// Decoder for the chosen stream ("no decoder", "alloc codec ctx", "params to ctx", "open codec").
CodecContextPtr open_decoder(const AVStream* stream, std::int32_t threads) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) throw_libav_error("no decoder");
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw_libav_error("alloc codec ctx");
  if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
    throw_libav_error("params to ctx");
  // With the packet time base known, the decoder moves the timestamps of frames it trims at
  // the start (encoder delay, Opus pre-skip); without it the trim below would cut them twice.
  decoder->pkt_timebase = stream->time_base;
  // FFmpeg reads these when the codec opens, so they must be set before avcodec_open2.
  decoder->thread_count = threads;
  decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) throw_libav_error("open codec");
  if (decoder->ch_layout.nb_channels < 1 || decoder->sample_rate < 1)
    throw_libav_error("open codec");
  return decoder;
}

std::int64_t file_bytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

int choose_audio_stream(const AVFormatContext* context, std::int32_t stream,
                        std::int32_t* audio_streams) {
  int chosen = -1;
  std::int32_t count = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    if (context->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // With streams video, audio, audio and stream = 1 this picks index 2. The loop runs on after a
    // match so that count covers every audio stream.
    if (chosen < 0 && (count == stream || stream < 0)) chosen = static_cast<int>(i);
    ++count;
  }
  if (audio_streams != nullptr) *audio_streams = count;
  return chosen;
}

void probe_stream_info(AVFormatContext* context) {
  context->probesize = 4096;
  context->max_analyze_duration = 0;
  if (avformat_find_stream_info(context, nullptr) < 0) throw_libav_error("no stream info");
}

StreamInfo libav_stream_info(AVFormatContext* context, std::int32_t stream) {
  probe_stream_info(context);
  StreamInfo info;
  const int index = choose_audio_stream(context, stream, &info.streams);
  if (index < 0) throw_libav_error("no audio stream " + std::to_string(stream));
  const AVStream* chosen = context->streams[index];
  info.samplerate = chosen->codecpar->sample_rate;
  info.channels = chosen->codecpar->ch_layout.nb_channels;
  // A cut input (an MP4 without its sample description, an ADTS header without its frame) can
  // leave the stream parameters unset; such a stream cannot be decoded, so it has no info.
  if (info.channels < 1 || info.samplerate < 1) {
    throw_libav_error("no channel count or sample rate in audio stream " +
                      std::to_string(std::max(stream, 0)));
  }
  // The stream's own duration comes first; the container's is in microseconds, so 2500000 at 44100
  // Hz gives 110250 frames. With neither, info.frames keeps its default.
  if (chosen->duration != AV_NOPTS_VALUE) {
    info.frames = frames_clamped(seconds(chosen->duration, chosen->time_base) * info.samplerate);
  } else if (context->duration != AV_NOPTS_VALUE) {
    info.frames =
        frames_clamped(static_cast<double>(context->duration) * 0.000001 * info.samplerate);
  }
  return info;
}

DecodedAudio libav_decode_all(AVFormatContext* context, double offset, double duration,
                              std::int32_t threads, std::int32_t stream, std::int64_t input_bytes) {
  probe_stream_info(context);
  const int index = choose_audio_stream(context, stream, nullptr);
  if (index < 0) throw_libav_error("no audio stream " + std::to_string(stream));
  const AVStream* chosen = context->streams[index];
  const AVRational base = chosen->time_base;
  CodecContextPtr decoder = open_decoder(chosen, threads);

  DecodedAudio result;
  result.channels = decoder->ch_layout.nb_channels;
  result.samplerate = decoder->sample_rate;
  FrameConverter converter(decoder.get(), result.channels, result.samplerate);

  const double rate = result.samplerate;
  // Timestamps need not begin at zero, so the offset is counted from the stream's start time.
  const double stream_start =
      chosen->start_time != AV_NOPTS_VALUE ? seconds(chosen->start_time, base) : 0.0;
  // A negative offset turns off both timestamp cuts in the sink; a duration then works by frame
  // count alone.
  const bool trim = offset >= 0.0;
  const double start_s = trim ? stream_start + std::min(offset, kNoEnd) : stream_start;
  const bool limited = duration >= 0.0 && !std::isinf(duration);
  const double end_s = limited ? duration + start_s : kNoEnd;
  const std::int64_t wanted = limited ? frames_clamped(rate * duration) : -1;

  if (trim && offset > 0.0) {
    // Converts seconds to time base units: 1.5 s in units of 1/48000 is 72000. The seek may land
    // before the target, and the sink cuts the surplus by timestamp.
    const double target = std::min(start_s * base.den / base.num, 9.0e18);
    av_seek_frame(context, index, static_cast<std::int64_t>(target), AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(decoder.get());
  }

  std::int64_t hint = 0;
  if (wanted >= 0) {
    // The extra second leaves room for a last frame that overshoots the range.
    hint = wanted + result.samplerate;
  } else if (chosen->duration != AV_NOPTS_VALUE) {
    hint = frames_clamped((seconds(chosen->duration, base) + 1.0) * rate);
  }
  hint = plausible_frames(hint, result.channels, input_bytes);
  result.samples.resize(static_cast<std::size_t>(hint) * result.channels);

  RangeSink sink{converter, result, trim, start_s, end_s, wanted};
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  while (!sink.done) {
    if (av_read_frame(context, packet.get()) < 0) {
      // A null packet makes the decoder give up the frames it still holds; without it the end of
      // the stream could be lost.
      if (avcodec_send_packet(decoder.get(), nullptr) == 0)
        receive_frames(decoder.get(), frame.get(), sink, base);
      break;
    }
    // Packets of other streams, and those the decoder refuses, are passed over without ending the
    // decode.
    if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) == 0) {
      receive_frames(decoder.get(), frame.get(), sink, base);
    }
    av_packet_unref(packet.get());
  }
  // Whole frames may overshoot the asked duration; the result ends at it.
  result.frames = wanted >= 0 ? std::min(sink.frames, wanted) : sink.frames;
  result.samples.resize(static_cast<std::size_t>(result.frames) * result.channels);
  return result;
}

DecodedAudio libav_decode_path(const std::string& path, double offset, double duration,
                               std::int32_t threads, std::int32_t stream) {
  LibavInput input = LibavInput::open_path(path);
  // A refused container type ends here too, since open_path returns an empty input for it.
  if (!input) throw_libav_error("cannot open " + path);
  return libav_decode_all(input.get(), offset, duration, threads, stream, file_bytes(path));
}

DecodedAudio libav_decode_buffer(const unsigned char* data, std::int64_t size, double offset,
                                 double duration, std::int32_t threads, std::int32_t stream) {
  // The input reads data in place through MemoryAvio, so the memory must stay valid during the
  // call.
  LibavInput input = LibavInput::open_memory(data, size);
  if (!input) throw_libav_error("cannot open memory buffer");
  return libav_decode_all(input.get(), offset, duration, threads, stream, size);
}

StreamInfo libav_path_info(const std::string& path, std::int32_t stream) {
  LibavInput input = LibavInput::open_path(path);
  if (!input) throw_libav_error("cannot open " + path);
  return libav_stream_info(input.get(), stream);
}

StreamInfo libav_buffer_info(const unsigned char* data, std::int64_t size, std::int32_t stream) {
  LibavInput input = LibavInput::open_memory(data, size);
  if (!input) throw_libav_error("cannot open memory buffer");
  return libav_stream_info(input.get(), stream);
}

}  // namespace wispen::audio
