// Opening inputs in FFmpeg: a file by its path, or an image in memory through a custom I/O
// context. Paths may use only the "file" protocol and images none; only demuxers of single-file
// containers may read them, and every nested open that a demuxer attempts (external references)
// is refused, so an input can never make the process read another file or reach a network. A
// WAV-family input whose chunk headers claim more than it holds is refused before FFmpeg
// allocates for the claims. Owners free every FFmpeg object on all paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

// The module uses the channel-layout interface (AVChannelLayout, swr_alloc_set_opts2) that
// FFmpeg 5.1 introduced and later releases keep; older releases lack it.
#if LIBAVCODEC_VERSION_INT < AV_VERSION_INT(59, 37, 100) || \
    LIBAVUTIL_VERSION_INT < AV_VERSION_INT(57, 28, 100) ||  \
    LIBSWRESAMPLE_VERSION_INT < AV_VERSION_INT(4, 7, 100)
#error "the audio module needs FFmpeg 5.1 or newer"
#endif

namespace wispen::audio {

// A timestamp or duration of `value` units of the time base `base`, in seconds.
inline double seconds(std::int64_t value, AVRational base) {
  return static_cast<double>(value) * base.num / base.den;
}

struct FormatContextCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrFreer {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

// Cursor of an in-memory input (the image is read in place, never copied as a whole).
struct MemoryAvio {
  const unsigned char* data = nullptr;
  std::int64_t size = 0;
  std::int64_t position = 0;
};

// I/O callbacks over a MemoryAvio: reads return AVERROR_EOF at the end; seeks outside
// [0, size] return -1 and keep the position; AVSEEK_SIZE reports the size.
int memory_avio_read(void* opaque, std::uint8_t* buffer, int length);
std::int64_t memory_avio_seek(void* opaque, std::int64_t offset, int whence);

// An opened input: the format context, and for images the I/O context over the cursor. The
// format context is closed before the I/O context and its buffer are freed.
class LibavInput {
 public:
  LibavInput() = default;
  LibavInput(LibavInput&&) noexcept;
  LibavInput& operator=(LibavInput&&) noexcept;
  LibavInput(const LibavInput&) = delete;
  LibavInput& operator=(const LibavInput&) = delete;
  ~LibavInput();

  AVFormatContext* get() const { return format_.get(); }
  explicit operator bool() const { return format_ != nullptr; }

  // Opens the file at `path`; empty on failure.
  static LibavInput open_path(const std::string& path);
  // Opens the image of `size` bytes at `data` (which must outlive the input); empty on failure.
  static LibavInput open_memory(const unsigned char* data, std::int64_t size);

 private:
  void reset() noexcept;
  std::unique_ptr<MemoryAvio> cursor_;
  AVIOContext* io_ = nullptr;
  FormatContextPtr format_;
};

}  // namespace wispen::audio
