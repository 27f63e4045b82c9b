// NativeReader over FFmpeg: demultiplexes and decodes one audio stream of a file a piece at a
// time, converting to interleaved float32, and seeks by timestamp, dropping the decoded samples
// that lie before the asked frame.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/libav_convert.h"
#include "audio/libav_input.h"
#include "audio/native_reader.h"

namespace wispen::audio {

class LibavReader final : public NativeReader {
 public:
  // Opens audio stream number `stream` of the file at `path` (negative: the first); leaves
  // channels 0 when anything fails. Never throws.
  LibavReader(const std::string& path, std::int32_t stream);
  ~LibavReader() override;

  std::int64_t read(float* out, std::int64_t frames) override;
  bool seek(std::int64_t frame) override;

 private:
  void open(const std::string& path, std::int32_t stream);
  void append_frame(const AVFrame* frame);
  std::int64_t serve(float* out, std::int64_t done, std::int64_t frames);

  LibavInput input_;
  CodecContextPtr decoder_;
  std::unique_ptr<FrameConverter> converter_;
  PacketPtr packet_{av_packet_alloc()};
  FramePtr frame_{av_frame_alloc()};
  int stream_index_ = -1;
  AVRational time_base_{1, 1};
  std::vector<float> pending_;  // converted frames not yet handed out
  std::int64_t cursor_ = 0;     // frames of pending_ already handed out
  bool eof_sent_ = false;
  bool drained_ = false;
  double start_s_ = 0.0;
  std::int64_t position_ = 0;     // stream frame of the next converted frame
  std::int64_t skip_until_ = -1;  // the frame a seek asked for, -1 when none
};

// A reader of `path`, or null when it cannot be opened.
std::unique_ptr<NativeReader> open_libav_reader(const std::string& path, std::int32_t stream);

}  // namespace wispen::audio
