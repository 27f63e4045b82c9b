#include "audio/libav_input.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio/libav_wav_chunks.h"

extern "C" {
#include <libavutil/avstring.h>
}

namespace wispen::audio {

namespace {

constexpr int kIoBufferBytes = 65536;

// The demuxers an input may be decoded with: single-file audio and audio/video containers and
// the raw audio streams FFmpeg recognises by content. FFmpeg probes every demuxer and then
// refuses the input when the winner is not listed, so a playlist (concat, hls, dash), an image
// sequence, a subtitle file or anything else that would open further inputs is never read as
// another format. A name matches any of a demuxer's comma-separated names ("mov" matches
// "mov,mp4,m4a,3gp,3g2,mj2"); "iff" reads DSDIFF, "mpc8" Musepack SV8.
constexpr const char* kSingleFileDemuxers =
    "wav,w64,aiff,caf,flac,mp3,ogg,mov,matroska,aac,ac3,eac3,amr,amrnb,amrwb,au,wv,ape,tta,"
    "mpc,mpc8,dsf,iff,asf,avi,dts,dtshd,truehd,mlp,loas,shn,"
    // Single-file containers that loaded before the list existed and open nothing else.
    "voc,mpegts,flv,mpeg,nut,rm,ircam,nistsphere,sox,xwma,oma,tak";

// Demuxers open further resources (playlist entries, references) through io_open; the inputs
// of this module are single files or images, so every such open is refused. The top-level
// open of a path also passes through here, once, before any demuxer runs.
int refuse_nested_open(AVFormatContext* context, AVIOContext** pb, const char* url, int flags,
                       AVDictionary** options) {
  auto* first_open_pending = static_cast<bool*>(context->opaque);
  if (first_open_pending == nullptr || !*first_open_pending) return AVERROR(EPERM);
  *first_open_pending = false;
  context->opaque = nullptr;
  AVDictionary* local = nullptr;
  AVDictionary** with_whitelist = options != nullptr ? options : &local;
  av_dict_set(with_whitelist, "protocol_whitelist", context->protocol_whitelist, 0);
  const int opened = avio_open2(pb, url, flags, &context->interrupt_callback, with_whitelist);
  av_dict_free(&local);
  return opened;
}

// FFmpeg refuses a demuxer off the list before it reads the headers; this confirms that the
// opened input is one of them.
bool opened_as_single_file(const AVFormatContext* context) {
  return context->iformat != nullptr &&
         av_match_list(context->iformat->name, kSingleFileDemuxers, ',') > 0;
}

}  // namespace

int memory_avio_read(void* opaque, std::uint8_t* buffer, int length) {
  auto* cursor = static_cast<MemoryAvio*>(opaque);
  if (cursor->position >= cursor->size) return AVERROR_EOF;
  const std::int64_t n =
      std::min<std::int64_t>(std::max(length, 0), cursor->size - cursor->position);
  std::memcpy(buffer, cursor->data + cursor->position, static_cast<std::size_t>(n));
  cursor->position += n;
  return static_cast<int>(n);
}

std::int64_t memory_avio_seek(void* opaque, std::int64_t offset, int whence) {
  auto* cursor = static_cast<MemoryAvio*>(opaque);
  if (whence & AVSEEK_SIZE) return cursor->size;
  whence &= ~AVSEEK_FORCE;
  std::int64_t target = 0;
  switch (whence) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = cursor->position + offset;
      break;
    case SEEK_END:
      target = cursor->size + offset;
      break;
    default:
      return -1;
  }
  if (target < 0 || target > cursor->size) return -1;
  cursor->position = target;
  return target;
}

LibavInput::LibavInput(LibavInput&& other) noexcept
    : cursor_(std::move(other.cursor_)),
      io_(std::exchange(other.io_, nullptr)),
      format_(std::move(other.format_)) {}

LibavInput& LibavInput::operator=(LibavInput&& other) noexcept {
  if (this != &other) {
    reset();
    cursor_ = std::move(other.cursor_);
    io_ = std::exchange(other.io_, nullptr);
    format_ = std::move(other.format_);
  }
  return *this;
}

LibavInput::~LibavInput() {
  reset();
}

void LibavInput::reset() noexcept {
  format_.reset();
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  cursor_.reset();
}

LibavInput LibavInput::open_path(const std::string& path) {
  LibavInput input;
  // FFmpeg's file protocol also takes the path with a "file:" prefix.
  const bool prefixed = path.rfind("file:", 0) == 0;
  if (wav_file_chunks_exceed_file(prefixed ? path.substr(5) : path)) return input;
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return input;
  bool first_open_pending = true;
  context->opaque = &first_open_pending;
  context->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kSingleFileDemuxers, 0);
  const int opened = avformat_open_input(&context, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return input;  // avformat_open_input frees the context on failure
  context->opaque = nullptr;
  input.format_.reset(context);
  if (!opened_as_single_file(context)) return LibavInput();
  return input;
}

LibavInput LibavInput::open_memory(const unsigned char* data, std::int64_t size) {
  LibavInput input;
  if (wav_chunks_exceed_image(data, size)) return input;
  input.cursor_ = std::make_unique<MemoryAvio>(MemoryAvio{data, size, 0});
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return LibavInput();
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) {
    avformat_free_context(context);
    return LibavInput();
  }
  input.io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, input.cursor_.get(), memory_avio_read,
                                 nullptr, memory_avio_seek);
  if (input.io_ == nullptr) {
    av_free(buffer);
    avformat_free_context(context);
    return LibavInput();
  }
  context->pb = input.io_;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->opaque = nullptr;
  context->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "", 0);
  av_dict_set(&options, "format_whitelist", kSingleFileDemuxers, 0);
  const int opened = avformat_open_input(&context, nullptr, nullptr, &options);
  av_dict_free(&options);
  if (opened != 0) return LibavInput();  // the context is freed by FFmpeg, io_ by ~LibavInput
  input.format_.reset(context);
  if (!opened_as_single_file(context)) return LibavInput();
  return input;
}

}  // namespace wispen::audio
