// Conversion of decoded FFmpeg frames to interleaved float32 at the stream's own channel count
// and rate. The converter is set up for the decoder's format and rebuilt when a frame arrives in
// another layout, sample format or rate (streams may change mid-way, e.g. mono and stereo MP3
// frames in one file), so a frame is never read with the wrong plane count.
#pragma once

#include <cstdint>

#include "audio/libav_input.h"

namespace wispen::audio {

class FrameConverter {
 public:
  // Output: the default layout of `channels`, packed float32, `samplerate`; input: the
  // decoder's layout, format and rate. Throws "wispen/libav: swr opts" / "swr init".
  FrameConverter(const AVCodecContext* decoder, std::int32_t channels, std::int32_t samplerate);
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // Most frames convert_frame may write for `frame`.
  std::int64_t max_output(const AVFrame* frame);
  // Converts `frame` into `out` (room for `capacity` frames); returns the frames written,
  // 0 when the frame cannot be converted.
  std::int64_t convert_frame(const AVFrame* frame, float* out, std::int64_t capacity);

 private:
  bool configure(const AVChannelLayout* layout, int format, int rate);
  bool matches(const AVFrame* frame) const;

  SwrPtr swr_;
  AVChannelLayout out_layout_{};
  AVChannelLayout in_layout_{};
  int in_format_ = -1;
  int in_rate_ = 0;
  std::int32_t out_rate_;
};

}  // namespace wispen::audio
