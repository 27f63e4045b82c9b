/*
 * Encodes interleaved float samples with the container's default audio codec and muxes them into a
 * file or a memory buffer. The constructor sets up the muxer, encoder, sample converter and
 * output, and writes the header. Writes collect samples in pending_ and pass on whole encoder
 * frames; closing sends the short remainder, drains the encoder and writes the trailer, after
 * which the bytes of a memory target can be taken. Failures are thrown, except in the destructor,
 * and the FFmpeg objects are freed in one shared release step.
 */
#include "audio/libav_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

#include "audio/audio_types.h"
#include "common/checks.h"

namespace wispen::audio {

namespace {

[[noreturn]] void throw_libav_write_error(const std::string& message) {
  throw_audio_error("libav-write", message);
}

// The encoder's supported sample rates and formats (null when it lists none).
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
const int* supported_rates(const AVCodec* codec) {
  const void* list = nullptr;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &list, nullptr) <
      0) {
    // A failed query looks the same to callers as an encoder that lists no rates.
    return nullptr;
  }
  return static_cast<const int*>(list);
}
const AVSampleFormat* supported_formats(const AVCodec* codec) {
  const void* list = nullptr;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &list,
                                   nullptr) < 0) {
    return nullptr;
  }
  return static_cast<const AVSampleFormat*>(list);
}
#else
const int* supported_rates(const AVCodec* codec) {
  return codec->supported_samplerates;
}
const AVSampleFormat* supported_formats(const AVCodec* codec) {
  return codec->sample_fmts;
}
#endif

// Prefers planar float, then packed float, then the encoder's first format. A list of S16 and S32
// therefore gives S16, and the converter turns the float input into it. An encoder without a list
// gets planar float, which avcodec_open2 may still refuse.
AVSampleFormat choose_sample_format(const AVCodec* codec) {
  const AVSampleFormat* formats = supported_formats(codec);
  if (formats == nullptr || formats[0] == AV_SAMPLE_FMT_NONE) return AV_SAMPLE_FMT_FLTP;
  bool packed_float = false;
  for (const AVSampleFormat* f = formats; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_FLTP) return AV_SAMPLE_FMT_FLTP;
    if (*f == AV_SAMPLE_FMT_FLT) packed_float = true;
  }
  return packed_float ? AV_SAMPLE_FMT_FLT : formats[0];
}

}  // namespace

// Accepts any rate when the encoder lists none. The list ends with 0: for 48000, 24000, 0 and a
// rate of 44100, the error names both rates and suggests resampling to 48000, the first one.
void check_encoder_sample_rate(const AVCodec* encoder, std::int32_t samplerate) {
  const int* rates = supported_rates(encoder);
  if (rates == nullptr || rates[0] == 0) return;
  std::string listed;
  for (const int* r = rates; *r != 0; ++r) {
    if (*r == samplerate) return;
    if (!listed.empty()) listed += ", ";
    listed += std::to_string(*r);
  }
  const std::string rate = std::to_string(samplerate);
  throw_libav_write_error(std::string(encoder->name) + " does not support " + rate +
                          " Hz (supported: " + listed + "); resample first, e.g. " +
                          "wispen.audio.resample(y, " + rate + ", " + std::to_string(rates[0]) +
                          ")");
}

LibavWriter::LibavWriter(const std::string& target, bool to_memory, std::int32_t channels,
                         std::int32_t samplerate, std::int64_t bitrate,
                         std::int32_t compression_level, const std::string& output_path)
    : to_memory_(to_memory), channels_(channels) {
  try {
    if (channels < 1 || samplerate < 1) throw_libav_write_error("bad parameters");
    // For memory, target is a format name; for a file, it is a name whose extension selects the
    // container. The file actually opened is output_path.
    const int made =
        to_memory ? avformat_alloc_output_context2(&format_, nullptr, target.c_str(), nullptr)
                  : avformat_alloc_output_context2(&format_, nullptr, nullptr, target.c_str());
    if (made < 0 || format_ == nullptr) {
      throw_libav_write_error("cannot infer output format from '" + target + "'");
    }
    const bool needs_no_file = (format_->oformat->flags & AVFMT_NOFILE) != 0;
    // Such muxers (segment, tee, image sequences) open output files by names of their own.
    if (needs_no_file) {
      throw_libav_write_error("muxer '" + std::string(format_->oformat->name) +
                              "' writes files of its own; not supported");
    }
    const AVCodec* codec = avcodec_find_encoder(format_->oformat->audio_codec);
    if (codec == nullptr) throw_libav_write_error("no encoder for this container");
    check_encoder_sample_rate(codec, samplerate);
    stream_ = avformat_new_stream(format_, nullptr);
    if (stream_ == nullptr) throw_libav_write_error("cannot create stream");
    encoder_ = avcodec_alloc_context3(codec);
    if (encoder_ == nullptr) throw_libav_write_error("alloc codec ctx");

    encoder_->sample_fmt = choose_sample_format(codec);
    encoder_->sample_rate = samplerate;
    av_channel_layout_default(&encoder_->ch_layout, channels);
    // Frame timestamps count samples.
    encoder_->time_base = AVRational{1, samplerate};
    const bool is_mp3 = codec->id == AV_CODEC_ID_MP3;
    // An explicit bitrate wins. Without one, MP3 is encoded at a fixed quality with a varying
    // bitrate, and other codecs keep their encoder's default.
    if (bitrate > 0) {
      encoder_->bit_rate = bitrate;
    } else if (is_mp3) {
      encoder_->flags |= AV_CODEC_FLAG_QSCALE;
      encoder_->global_quality = 4 * FF_QP2LAMBDA;
    }
    // Zero is a real level and is passed on; a negative value means none was given.
    if (compression_level >= 0) {
      encoder_->compression_level = compression_level;
    } else if (is_mp3) {
      encoder_->compression_level = 5;
    }
    // These containers keep the codec headers in their own header rather than in the packets, so
    // the flag has to be set before the encoder is opened.
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) {
      encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(encoder_, codec, nullptr) < 0) throw_libav_write_error("cannot open encoder");
    // Copied after opening, because opening the encoder fills in the extradata that the container
    // header needs.
    if (avcodec_parameters_from_context(stream_->codecpar, encoder_) < 0) {
      throw_libav_write_error("params from ctx");
    }
    // Only a request: writing the header may replace it, which is why encode_and_mux rescales
    // packet timestamps.
    stream_->time_base = AVRational{1, samplerate};

    AVChannelLayout packed_layout{};
    av_channel_layout_copy(&packed_layout, &encoder_->ch_layout);
    // Rate and layout are the same on both sides, so only the sample format changes and no frames
    // are held back for resampling.
    const int swr_made =
        swr_alloc_set_opts2(&converter_, &encoder_->ch_layout, encoder_->sample_fmt, samplerate,
                            &packed_layout, AV_SAMPLE_FMT_FLT, samplerate, 0, nullptr);
    av_channel_layout_uninit(&packed_layout);
    if (swr_made < 0 || converter_ == nullptr || swr_init(converter_) < 0) {
      throw_libav_write_error("resampler init");
    }

    if (to_memory) {
      if (avio_open_dyn_buf(&format_->pb) < 0) throw_libav_write_error("cannot open memory buffer");
    } else {
      // The plain file protocol only: a path is never taken for a URL.
      const std::string url = "file:" + output_path;
      if (avio_open(&format_->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) {
        throw_libav_write_error("cannot open " + target + " for writing");
      }
    }
    // From here release() must close the output, even if the header cannot be written.
    io_open_ = true;
    if (avformat_write_header(format_, nullptr) < 0) throw_libav_write_error("cannot write header");

    // Encoders that take any number of samples report 0 and get blocks of 4096 frames.
    frame_size_ = encoder_->frame_size >= 1 ? encoder_->frame_size : 4096;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (frame_ == nullptr || packet_ == nullptr) throw_libav_write_error("alloc frame buffer");
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = samplerate;
    av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
    // av_frame_get_buffer sizes the buffer from the format, layout and sample count, so all three
    // are set first.
    frame_->nb_samples = frame_size_;
    if (av_frame_get_buffer(frame_, 0) < 0) throw_libav_write_error("alloc frame buffer");
  } catch (...) {
    // The destructor does not run when a constructor throws, so everything made so far is freed
    // here.
    closed_ = true;
    release();
    throw;
  }
}

// A destructor must not throw, so errors from finishing the output are lost here. A caller that
// needs to know whether the output is complete must call close() itself.
LibavWriter::~LibavWriter() {
  try {
    close();
  } catch (...) {
  }
  release();
}

// Can run after a partial construction or more than once: the FFmpeg free functions accept null
// and reset the pointers. The output is closed before the format context because it is reached
// through it.
void LibavWriter::release() noexcept {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  swr_free(&converter_);
  avcodec_free_context(&encoder_);
  if (format_ != nullptr) {
    if (io_open_) {
      if (to_memory_) {
        std::uint8_t* buffer = nullptr;
        avio_close_dyn_buf(format_->pb, &buffer);
        av_free(buffer);
      } else {
        avio_closep(&format_->pb);
      }
      io_open_ = false;
    }
    avformat_free_context(format_);
    format_ = nullptr;
  }
}

// x holds frames * channels_ interleaved values. With a frame size of 1152 and 500 frames pending,
// writing 2000 more emits two encoder frames and keeps 196 for later.
void LibavWriter::write(const float* x, std::int64_t frames) {
  if (closed_) throw_libav_write_error("write after close");
  if (frames <= 0) return;
  pending_.insert(pending_.end(), x, x + frames * channels_);
  const std::size_t whole = static_cast<std::size_t>(frame_size_) * channels_;
  // Counts the floats consumed, so that the buffer is shifted once at the end and not after each
  // encoder frame.
  std::size_t read = 0;
  try {
    while (pending_.size() - read >= whole) {
      // Counted before encoding: a frame that failed is not offered again.
      read += whole;
      emit_frame(pending_.data() + read - whole, frame_size_);
    }
  } catch (...) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read));
    throw;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(read));
}

// Takes at most frame_size_ frames, the capacity of frame_. Timestamps count samples, so frames of
// 1152 start at 0, 1152 and 2304.
void LibavWriter::emit_frame(const float* samples, std::int32_t frames) {
  // The encoder may still hold a reference to the buffer of the previous frame; this gives frame_
  // a new one in that case.
  if (av_frame_make_writable(frame_) < 0) throw_libav_write_error("frame not writable");
  const auto* in = reinterpret_cast<const std::uint8_t*>(samples);
  const int converted = swr_convert(converter_, frame_->data, frames, &in, frames);
  if (converted < 0) throw_libav_write_error("sample conversion failed");
  frame_->nb_samples = converted;
  frame_->pts = next_pts_;
  next_pts_ += converted;
  encode_and_mux(frame_);
}

// Sends one frame, or null to start draining, then muxes packets until the encoder wants more
// input or has ended. One frame may yield no packet or several.
void LibavWriter::encode_and_mux(AVFrame* frame) {
  if (avcodec_send_frame(encoder_, frame) < 0) throw_libav_write_error("encode: send failed");
  for (;;) {
    const int got = avcodec_receive_packet(encoder_, packet_);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
    if (got < 0) throw_libav_write_error("encode: receive failed");
    // With a 48000 Hz encoder and a stream time base of 1/1000, a timestamp of 4608 becomes 96.
    av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    const int muxed = av_interleaved_write_frame(format_, packet_);
    // Released before the result is checked, so that packet_ is empty for the next use even when
    // muxing fails.
    av_packet_unref(packet_);
    if (muxed < 0) throw_libav_write_error("mux: write failed");
  }
}

void LibavWriter::close() {
  if (closed_) return;
  // Set before any work, so a close that failed is not tried again and later writes are refused.
  closed_ = true;
  // Fewer than frame_size frames remain after any write; the last encoder frame may be short.
  std::vector<float> rest = std::move(pending_);
  pending_.clear();
  const auto rest_frames = static_cast<std::int64_t>(rest.size() / channels_);
  if (rest_frames > 0) {
    check_invariant(rest_frames < frame_size_, "LibavWriter: pending past one frame");
    emit_frame(rest.data(), static_cast<std::int32_t>(rest_frames));
  }
  // Needed even when no samples are left, since the encoder may hold delayed packets that must be
  // muxed before the trailer.
  encode_and_mux(nullptr);
  if (av_write_trailer(format_) < 0) throw_libav_write_error("cannot write trailer");
  if (to_memory_) {
    std::uint8_t* buffer = nullptr;
    const int size = avio_close_dyn_buf(format_->pb, &buffer);
    // The dynamic buffer is gone, so the pointer and the flag are cleared to keep release() from
    // closing it again.
    format_->pb = nullptr;
    io_open_ = false;
    if (size > 0) bytes_.assign(buffer, buffer + size);
    av_free(buffer);
  } else {
    // Buffered bytes that cannot reach the file mean the file is not complete.
    avio_flush(format_->pb);
    // Read before closing, which frees the I/O context; the error is thrown only after the file is
    // closed.
    const int io_error = format_->pb->error;
    avio_closep(&format_->pb);
    io_open_ = false;
    if (io_error < 0) throw_libav_write_error("cannot write trailer");
  }
}

// Moves the encoded bytes out, so a second call returns nothing. They exist only after a
// successful close() of a memory target.
std::vector<std::uint8_t> LibavWriter::take_bytes() {
  return std::move(bytes_);
}

}  // namespace wispen::audio
