/*
 * Turns decoded frames into packed float32 with libswresample. The constructor sets the converter
 * up from the decoder's parameters; convert_frame then compares each frame with the recorded input
 * layout, format and rate and calls configure when they differ. The output settings stay fixed for
 * the object's lifetime, so results can be appended to one buffer.
 */
#include "audio/libav_convert.h"

#include <algorithm>

#include "audio/audio_types.h"

namespace wispen::audio {

FrameConverter::FrameConverter(const AVCodecContext* decoder, std::int32_t channels,
                               std::int32_t samplerate)
    : out_rate_(samplerate) {
  av_channel_layout_default(&out_layout_, channels);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &out_layout_, AV_SAMPLE_FMT_FLT, samplerate,
                          const_cast<AVChannelLayout*>(&decoder->ch_layout), decoder->sample_fmt,
                          decoder->sample_rate, 0, nullptr) < 0) {
    swr_free(&swr);
    // The destructor does not run when a constructor throws, so the layout is released by hand
    // here.
    av_channel_layout_uninit(&out_layout_);
    throw_audio_error("libav", "swr opts");
  }
  swr_.reset(swr);
  if (swr_init(swr) < 0) {
    swr_.reset();
    av_channel_layout_uninit(&out_layout_);
    throw_audio_error("libav", "swr init");
  }
  av_channel_layout_copy(&in_layout_, &decoder->ch_layout);
  in_format_ = decoder->sample_fmt;
  in_rate_ = decoder->sample_rate;
}

FrameConverter::~FrameConverter() {
  av_channel_layout_uninit(&out_layout_);
  av_channel_layout_uninit(&in_layout_);
}

bool FrameConverter::matches(const AVFrame* frame) const {
  return frame->format == in_format_ && frame->sample_rate == in_rate_ &&
         av_channel_layout_compare(&frame->ch_layout, &in_layout_) == 0;
}

bool FrameConverter::configure(const AVChannelLayout* layout, int format, int rate) {
  // Ownership leaves swr_ because swr_alloc_set_opts2 works on the raw pointer and may free or
  // replace it; swr_ takes it back once swr_init has succeeded.
  SwrContext* swr = swr_.release();
  if (layout->nb_channels < 1 || rate < 1 ||
      swr_alloc_set_opts2(&swr, &out_layout_, AV_SAMPLE_FMT_FLT, out_rate_,
                          const_cast<AVChannelLayout*>(layout), static_cast<AVSampleFormat>(format),
                          rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    swr_free(&swr);
    // No valid sample format is -1, so matches fails while swr_ is empty.
    in_format_ = -1;
    return false;
  }
  swr_.reset(swr);
  av_channel_layout_uninit(&in_layout_);
  av_channel_layout_copy(&in_layout_, layout);
  in_format_ = format;
  in_rate_ = rate;
  return true;
}

std::int64_t FrameConverter::max_output(const AVFrame* frame) {
  if (!swr_ || frame->nb_samples <= 0) return 0;
  const int buffered = swr_get_out_samples(swr_.get(), frame->nb_samples);
  // The estimate includes samples swr still buffers and is negative on error, which the lower
  // bound covers.
  return std::max<std::int64_t>(frame->nb_samples, buffered);
}

std::int64_t FrameConverter::convert_frame(const AVFrame* frame, float* out,
                                           std::int64_t capacity) {
  if (frame->nb_samples <= 0 || capacity <= 0) return 0;
  if (!matches(frame) && !configure(&frame->ch_layout, frame->format, frame->sample_rate)) return 0;
  auto* out_planes = reinterpret_cast<std::uint8_t*>(out);
  // Packed output needs a single plane pointer. Capacity counts samples per channel and must fit
  // an int.
  const int got = swr_convert(
      swr_.get(), &out_planes, static_cast<int>(std::min<std::int64_t>(capacity, INT32_MAX)),
      const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
  return std::max(got, 0);
}

}  // namespace wispen::audio
