#include "audio/mp3_decoder.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "audio/dr_libs.h"
#include "audio/frame_range.h"
#include "audio/growing_read.h"
#include "audio/mp3_gapless.h"

namespace wispen::audio {

namespace {

struct Mp3Closer {
  void operator()(wispen_drmp3* mp3) const { wispen_drmp3_close(mp3); }
};

// dr_mp3 over the audio after the ID3v2 tag (a tag's bytes could otherwise pass for frames),
// with the stream's trimmed length. A path that could not be mapped (an empty or special file)
// is read into memory once.
class Mp3Decoder {
 public:
  explicit Mp3Decoder(const InputSource& input) {
    const unsigned char* data = input.data;
    std::int64_t size = input.size;
    if (!input.in_memory()) {
      if (!read_file(input.path)) return;
      data = bytes_.data();
      size = static_cast<std::int64_t>(bytes_.size());
    }
    if (data == nullptr || size <= 0) return;
    gapless_ = parse_mp3_gapless(data, size);
    mp3_.reset(wispen_drmp3_open_memory(data + gapless_.audio_start,
                                        static_cast<size_t>(size - gapless_.audio_start)));
    if (!mp3_) return;
    const wispen_dr_format format = wispen_drmp3_format(mp3_.get());
    channels_ = static_cast<std::int32_t>(format.channels);
    samplerate_ = static_cast<std::int32_t>(format.sample_rate & 0x7fffffff);
    const std::uint64_t decoded = wispen_drmp3_frame_count(mp3_.get());
    frames_ = mp3_trimmed_frames(gapless_, static_cast<std::int64_t>(decoded & 0x7fffffffffffffff));
  }

  bool is_open() const { return mp3_ != nullptr && channels_ > 0 && samplerate_ > 0; }
  wispen_drmp3* get() const { return mp3_.get(); }
  std::int32_t channels() const { return channels_; }
  std::int32_t samplerate() const { return samplerate_; }
  std::int64_t frames() const { return frames_; }

  // Range of the trimmed stream; the decoder is placed at its first frame (false when the
  // seek fails, and then nothing may be read).
  bool place(const DecodeOptions& options, FrameRange& range) {
    range = frame_range_from_seconds(options.offset, options.duration, samplerate_, frames_);
    return wispen_drmp3_seek(mp3_.get(),
                             static_cast<std::uint64_t>(gapless_.skip_frames + range.start)) != 0;
  }

 private:
  bool read_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return false;
    unsigned char block[65536];
    for (;;) {
      const std::size_t got = std::fread(block, 1, sizeof block, file.get());
      bytes_.insert(bytes_.end(), block, block + got);
      if (got < sizeof block) break;
    }
    return !bytes_.empty();
  }

  std::vector<unsigned char> bytes_;
  Mp3Gapless gapless_;
  std::unique_ptr<wispen_drmp3, Mp3Closer> mp3_;
  std::int32_t channels_ = 0;
  std::int32_t samplerate_ = 0;
  std::int64_t frames_ = 0;
};

[[noreturn]] void throw_open_failure(const InputSource& input, OpenFailure failure) {
  if (failure == OpenFailure::Buffer) throw_audio_error("dr", "cannot decode mp3 buffer");
  throw_audio_error("dr", "cannot open mp3 " + input.path);
}

template <class Result, class Read>
Result decode_range(const InputSource& input, const DecodeOptions& options, OpenFailure failure,
                    Read&& read) {
  Mp3Decoder decoder(input);
  if (!decoder.is_open()) throw_open_failure(input, failure);
  Result result;
  result.channels = decoder.channels();
  result.samplerate = decoder.samplerate();
  FrameRange range;
  if (!decoder.place(options, range)) return result;
  wispen_drmp3* mp3 = decoder.get();
  using Sample = typename decltype(result.samples)::value_type;
  result.frames = read_frames_growing(
      result.samples, result.channels, range.count,
      plausible_frames(range.count, result.channels, input.size),
      [&](Sample* dst, std::int64_t n) { return read(mp3, static_cast<std::uint64_t>(n), dst); });
  return result;
}

}  // namespace

DecodedAudio load_mp3(const InputSource& input, const DecodeOptions& options, OpenFailure failure) {
  return decode_range<DecodedAudio>(
      input, options, failure, [](wispen_drmp3* mp3, std::uint64_t n, float* dst) {
        return static_cast<std::int64_t>(wispen_drmp3_read_f32(mp3, n, dst));
      });
}

DecodedAudioInt16 load_mp3_int16(const InputSource& input, const DecodeOptions& options) {
  return decode_range<DecodedAudioInt16>(
      input, options, OpenFailure::File, [](wispen_drmp3* mp3, std::uint64_t n, std::int16_t* dst) {
        return static_cast<std::int64_t>(wispen_drmp3_read_s16(mp3, n, dst));
      });
}

StreamInfo mp3_stream_info(const InputSource& input) {
  StreamInfo info;
  Mp3Decoder decoder(input);
  if (!decoder.is_open()) return info;
  info.frames = decoder.frames();
  info.samplerate = decoder.samplerate();
  info.channels = decoder.channels();
  info.streams = 1;
  return info;
}

}  // namespace wispen::audio
