/*
 * Decodes one audio stream of a file on demand and hands it out as interleaved float frames at the
 * stream's own rate and channel count. Each read first empties the buffer of converted frames,
 * then takes decoder output, and feeds another packet when the decoder asks for input. A seek
 * moves the demuxer to a point at or before the target and leaves a mark, which the append step
 * uses to drop the samples that come too early. Reading and seeking both do nothing while channels
 * is 0, the state a failed open leaves.
 */
#include "audio/libav_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/libav_decode.h"

namespace wispen::audio {

LibavReader::LibavReader(const std::string& path, std::int32_t stream) {
  try {
    open(path, stream);
  } catch (const std::exception&) {
    channels = 0;
  }
}

LibavReader::~LibavReader() = default;

void LibavReader::open(const std::string& path, std::int32_t stream) {
  if (!packet_ || !frame_) return;
  input_ = LibavInput::open_path(path);
  if (!input_) return;
  AVFormatContext* context = input_.get();
  context->probesize = 4096;
  context->max_analyze_duration = 0;
  if (avformat_find_stream_info(context, nullptr) < 0 || context->nb_streams == 0) return;
  const int index = choose_audio_stream(context, stream, nullptr);
  if (index < 0) return;
  const AVStream* chosen = context->streams[index];
  const AVCodec* codec = avcodec_find_decoder(chosen->codecpar->codec_id);
  if (codec == nullptr) return;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), chosen->codecpar) < 0) return;
  decoder->pkt_timebase = chosen->time_base;
  decoder->thread_count = 1;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return;
  if (decoder->ch_layout.nb_channels < 1 || decoder->sample_rate < 1) return;
  converter_ = std::make_unique<FrameConverter>(decoder.get(), decoder->ch_layout.nb_channels,
                                                decoder->sample_rate);
  decoder_ = std::move(decoder);
  stream_index_ = index;
  time_base_ = chosen->time_base;
  samplerate = decoder_->sample_rate;
  if (chosen->duration != AV_NOPTS_VALUE) {
    frames = static_cast<std::int64_t>(seconds(chosen->duration, time_base_) * samplerate);
  }
  if (chosen->start_time != AV_NOPTS_VALUE) start_s_ = seconds(chosen->start_time, time_base_);
  channels = decoder_->ch_layout.nb_channels;  // last: a reader with channels is complete
}

// Copies from pending_ into out after the done frames already there and returns the new total.
// With 1024 stereo frames pending, cursor_ at 1000 and 100 wanted, it copies 24, empties the
// buffer and returns done + 24, so read() goes on to decode.
std::int64_t LibavReader::serve(float* out, std::int64_t done, std::int64_t wanted) {
  const auto width = static_cast<std::size_t>(channels);
  const std::int64_t available = static_cast<std::int64_t>(pending_.size() / width) - cursor_;
  const std::int64_t n = std::min(wanted - done, available);
  if (n > 0) {
    std::memcpy(out + done * width, pending_.data() + cursor_ * width, sizeof(float) * n * width);
    cursor_ += n;
  }
  if (cursor_ * static_cast<std::int64_t>(width) >= static_cast<std::int64_t>(pending_.size())) {
    pending_.clear();
    cursor_ = 0;
  }
  return done + std::max<std::int64_t>(n, 0);
}

std::int64_t LibavReader::read(float* out, std::int64_t wanted) {
  if (channels <= 0 || wanted <= 0) return 0;
  std::int64_t done = serve(out, 0, wanted);
  while (done < wanted && !drained_) {
    const int received = avcodec_receive_frame(decoder_.get(), frame_.get());
    if (received == 0) {
      append_frame(frame_.get());
      av_frame_unref(frame_.get());
    } else if (received == AVERROR(EAGAIN) && !eof_sent_) {
      if (av_read_frame(input_.get(), packet_.get()) < 0) {
        // A null packet makes the decoder give up the frames it still holds; eof_sent_ keeps it
        // from being sent twice.
        avcodec_send_packet(decoder_.get(), nullptr);
        eof_sent_ = true;
      } else {
        if (packet_->stream_index == stream_index_)
          avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
      }
    } else {
      // Reached at the decoder's end of stream and on a decoding error alike; only a successful
      // seek lets decoding resume.
      drained_ = true;
    }
    done = serve(out, done, wanted);
  }
  return done;
}

void LibavReader::append_frame(const AVFrame* frame) {
  if (frame->pts != AV_NOPTS_VALUE) {
    // The small subtraction keeps rounding noise from pushing a whole frame number up by one:
    // 1024.0000000002 would otherwise be rounded up to 1025.
    const double at = (seconds(frame->pts, time_base_) - start_s_) * samplerate - 0.000001;
    position_ = std::isfinite(at)
                    ? static_cast<std::int64_t>(std::ceil(std::clamp(at, -9.0e18, 9.0e18)))
                    : position_;
  }
  const auto width = static_cast<std::size_t>(channels);
  const std::size_t old = pending_.size();
  const std::int64_t room = converter_->max_output(frame);
  if (room <= 0) return;
  pending_.resize(old + static_cast<std::size_t>(room) * width);
  const std::int64_t got = converter_->convert_frame(frame, pending_.data() + old, room);
  pending_.resize(old + static_cast<std::size_t>(got) * width);
  if (skip_until_ >= 0) {
    // With a target of 1500, position_ 1024 and 1024 frames converted, 476 are dropped and the
    // mark is cleared. A block that ends before the target is dropped whole and the mark stays.
    const std::int64_t drop = std::clamp<std::int64_t>(skip_until_ - position_, 0, got);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(old),
                   pending_.begin() + static_cast<std::ptrdiff_t>(old + drop * width));
    position_ += got;
    if (position_ >= skip_until_) skip_until_ = -1;
  } else {
    position_ += got;
  }
}

bool LibavReader::seek(std::int64_t frame) {
  if (channels <= 0 || frame < 0) return false;
  const double ts =
      (static_cast<double>(frame) / samplerate + start_s_) * time_base_.den / time_base_.num;
  // Checked before the cast, since converting an out-of-range double to an integer is undefined.
  if (!std::isfinite(ts) || std::fabs(ts) > 9.0e18) return false;
  if (av_seek_frame(input_.get(), stream_index_, static_cast<std::int64_t>(ts),
                    AVSEEK_FLAG_BACKWARD) < 0)
    return false;
  // Old decoder state and buffered frames belong to the previous position. They are discarded only
  // once the demuxer has moved, so a failed seek leaves them in place.
  avcodec_flush_buffers(decoder_.get());
  pending_.clear();
  cursor_ = 0;
  eof_sent_ = drained_ = false;
  skip_until_ = frame;
  return true;
}

std::unique_ptr<NativeReader> open_libav_reader(const std::string& path, std::int32_t stream) {
  auto reader = std::make_unique<LibavReader>(path, stream);
  if (reader->channels <= 0) return nullptr;
  return reader;
}

}  // namespace wispen::audio
