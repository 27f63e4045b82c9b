// Encoding and muxing through FFmpeg: the muxer's default audio codec, fed from interleaved
// float32 frames in whole encoder frames, into a local file or an in-memory image. Files are
// written through FFmpeg's plain file protocol only; muxers that open files of their own are
// refused, so every byte lands in the one output the caller named.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/native_writer.h"

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace wispen::audio {

// Returns when `encoder` takes `samplerate` (or lists no rates); otherwise throws
// "wispen/libav-write: <encoder> does not support <rate> Hz (supported: ...); resample first, ...".
void check_encoder_sample_rate(const AVCodec* encoder, std::int32_t samplerate);

class LibavWriter final : public NativeWriter {
 public:
  // Memory output: `target` is the muxer name. File output: `target` is the path the muxer is
  // inferred from, and the bytes go to `output_path` (the same path, or a temporary beside it).
  // bitrate 0 gives the encoder's default (fixed-quality VBR for MP3); compression_level < 0
  // leaves the encoder's default (5 for MP3).
  LibavWriter(const std::string& target, bool to_memory, std::int32_t channels,
              std::int32_t samplerate, std::int64_t bitrate, std::int32_t compression_level,
              const std::string& output_path);
  ~LibavWriter() override;
  LibavWriter(const LibavWriter&) = delete;
  LibavWriter& operator=(const LibavWriter&) = delete;

  void write(const float* interleaved, std::int64_t frames) override;
  void close() override;
  std::vector<std::uint8_t> take_bytes() override;

 private:
  void emit_frame(const float* samples, std::int32_t frames);
  void encode_and_mux(AVFrame* frame);
  void release() noexcept;

  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  SwrContext* converter_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool to_memory_ = false;
  bool io_open_ = false;
  std::int32_t channels_ = 0;
  std::int32_t frame_size_ = 0;
  std::int64_t next_pts_ = 0;
  std::vector<float> pending_;
  std::vector<std::uint8_t> bytes_;
  bool closed_ = false;
};

}  // namespace wispen::audio
