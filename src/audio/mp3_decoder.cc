#include "audio/mp3_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

#include "audio/decode_threads.h"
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
// with the stream's trimmed length: the float decoder, or with `int16` the 16-bit one (whose
// samples are the int16 output exactly). A path that could not be mapped (an empty or special
// file) is read into memory once.
class Mp3Decoder {
 public:
  explicit Mp3Decoder(const InputSource& input, bool int16 = false) {
    const unsigned char* data = input.data;
    std::int64_t size = input.size;
    if (!input.in_memory()) {
      if (!read_file(input.path)) return;
      data = bytes_.data();
      size = static_cast<std::int64_t>(bytes_.size());
    }
    if (data == nullptr || size <= 0) return;
    gapless_ = parse_mp3_gapless(data, size);
    image_ = data + gapless_.audio_start;
    image_size_ = size - gapless_.audio_start;
    mp3_.reset(int16 ? wispen_drmp3_open_memory_s16(image_, static_cast<size_t>(image_size_))
                     : wispen_drmp3_open_memory(image_, static_cast<size_t>(image_size_)));
    if (!mp3_) return;
    const wispen_dr_format format = wispen_drmp3_format(mp3_.get());
    channels_ = static_cast<std::int32_t>(format.channels);
    samplerate_ = static_cast<std::int32_t>(format.sample_rate & 0x7fffffff);
    // The same header scan as a plain count, keeping where each frame starts: a range then
    // seeks from a frame near its start instead of decoding from the beginning.
    const std::uint64_t decoded = wispen_drmp3_index_frames(mp3_.get());
    frames_ = mp3_trimmed_frames(gapless_, static_cast<std::int64_t>(decoded & 0x7fffffffffffffff));
  }

  bool is_open() const { return mp3_ != nullptr && channels_ > 0 && samplerate_ > 0; }
  wispen_drmp3* get() const { return mp3_.get(); }
  std::int32_t channels() const { return channels_; }
  std::int32_t samplerate() const { return samplerate_; }
  std::int64_t frames() const { return frames_; }
  const Mp3Gapless& gapless() const { return gapless_; }
  const unsigned char* image() const { return image_; }
  std::int64_t image_size() const { return image_size_; }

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
  const unsigned char* image_ = nullptr;  // what dr_mp3 reads: the bytes after an ID3v2 tag
  std::int64_t image_size_ = 0;
  std::unique_ptr<wispen_drmp3, Mp3Closer> mp3_;
  std::int32_t channels_ = 0;
  std::int32_t samplerate_ = 0;
  std::int64_t frames_ = 0;
};

// Frames of overlap a later chunk decodes beyond the nominal half: room for the frames it
// throws away after its seek point and for the seam search around the nominal seam.
constexpr std::int64_t kChunkOverlapFrames = 22912;
// Frames a chunk started at a seek point throws away while the bit reservoir refills.
constexpr std::int64_t kChunkWarmupFrames = 6 * 1152;
constexpr std::int64_t kSeamWindowFrames = 128;
constexpr std::int64_t kSeamSearchFrames = 16000;
constexpr double kSeamTolerance = 1e-6;

// Bytes of the layer III frame whose header starts at `h` and the frames it decodes to; false
// for anything else (other layers, free-format or reserved bitrates, reserved rates).
bool layer3_frame(const unsigned char* h, std::int64_t& bytes, std::int64_t& frames) {
  static constexpr int kMpeg1Kbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                         112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int kMpeg2Kbps[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                         64, 80, 96, 112, 128, 144, 160, 0};
  static constexpr int kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const int version = (h[1] >> 3) & 3;
  if (version == 1 || ((h[1] >> 1) & 3) != 1) return false;
  const int bitrate_index = h[2] >> 4;
  const int rate_index = (h[2] >> 2) & 3;
  if (rate_index == 3) return false;
  const bool mpeg1 = version == 3;
  const std::int64_t kbps = mpeg1 ? kMpeg1Kbps[bitrate_index] : kMpeg2Kbps[bitrate_index];
  const std::int64_t rate = kRates[version][rate_index];
  if (kbps == 0 || rate == 0) return false;
  bytes = (mpeg1 ? 144000 : 72000) * kbps / rate + ((h[2] >> 1) & 1);
  frames = mpeg1 ? 1152 : 576;
  return true;
}

// The MP3 frame nearest after decoded frame `target`, found by walking the frame headers
// from the image's start: its byte offset and first decoded frame. False when a header does
// not parse before it (junk, free format, another layer): the caller then decodes serially.
bool frame_at_or_after(const unsigned char* image, std::int64_t size, std::int64_t target,
                       std::int64_t& byte, std::int64_t& frame) {
  std::int64_t at = 0;
  std::int64_t decoded = 0;
  while (at + 4 <= size) {
    std::int64_t bytes = 0;
    std::int64_t frames = 0;
    if (!layer3_frame(image + at, bytes, frames)) return false;
    if (decoded >= target) {
      byte = at;
      frame = decoded;
      return true;
    }
    at += bytes;
    decoded += frames;
  }
  return false;
}

// Where chunk 1's first window of frames reappears in chunk 0 (positions in chunk 0's frames,
// within kSeamSearchFrames of `nominal`): the best match, or -1 when no position matches every
// sample within kSeamTolerance.
std::int64_t find_seam(const float* chunk, std::int64_t chunk_frames, const float* reference,
                       std::int64_t nominal, std::int32_t channels) {
  const std::int64_t window = kSeamWindowFrames * channels;
  double best = 1e30;
  std::int64_t best_at = -1;
  for (std::int64_t i = std::max<std::int64_t>(nominal - kSeamSearchFrames, 0);
       i < nominal + kSeamSearchFrames && i + kSeamWindowFrames <= chunk_frames; ++i) {
    const float* at = chunk + i * channels;
    double worst = 0.0;
    std::int64_t k = 0;
    for (; k < window; ++k) {
      const double d = std::fabs(static_cast<double>(at[k]) - static_cast<double>(reference[k]));
      if (d > worst) {
        if (d >= best) break;
        worst = d;
      }
    }
    if (k == window && worst < best) {
      best = worst;
      best_at = i;
    }
  }
  return best < kSeamTolerance ? best_at : -1;
}

// The whole trimmed stream (`total` frames) in two chunks decoded at the same time: chunk 0
// from the start straight into `out`, chunk 1 from the middle seek point into its own buffer,
// its samples then placed from where its first frames reappear in chunk 0. Returns false (and
// `out` must be rewritten by the serial decode) when anything does not line up: no seek point,
// a chunk that fails or comes up short, or no seam within the search window.
bool decode_in_two_chunks(const Mp3Decoder& decoder, std::int64_t total, float* out) {
  const std::int32_t channels = decoder.channels();
  const std::int64_t skip = decoder.gapless().skip_frames;
  const std::int64_t end = skip + total;  // decoded frame after the last one kept
  const unsigned char* image = decoder.image();
  const std::int64_t size = decoder.image_size();
  // Chunk 1 starts at the MP3 frame nearest after the middle of the decoded frames.
  std::int64_t seek_byte = 0;
  std::int64_t start = 0;
  if (!frame_at_or_after(image, size, (skip + end) / 2, seek_byte, start)) return false;
  if (seek_byte <= 0 || seek_byte >= size || start <= skip + kSeamSearchFrames ||
      start + kChunkOverlapFrames >= end) {
    return false;
  }
  const std::int64_t chunk0_frames = std::min(start + kChunkOverlapFrames, end) - skip;
  const std::int64_t chunk1_frames = end - start;
  FloatSamples chunk1(static_cast<std::size_t>(chunk1_frames) * channels);
  std::int64_t got[2] = {0, 0};
  run_parallel_ranges(2, 1, 2, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t a = first; a < last; ++a) {
      if (a == 0) {
        std::unique_ptr<wispen_drmp3, Mp3Closer> mp3(
            wispen_drmp3_open_memory(image, static_cast<size_t>(size)));
        if (!mp3 || !wispen_drmp3_seek(mp3.get(), static_cast<std::uint64_t>(skip))) continue;
        got[0] = static_cast<std::int64_t>(
            wispen_drmp3_read_f32(mp3.get(), static_cast<std::uint64_t>(chunk0_frames), out));
        continue;
      }
      std::unique_ptr<wispen_drmp3, Mp3Closer> mp3(
          wispen_drmp3_open_memory(image + seek_byte, static_cast<size_t>(size - seek_byte)));
      if (!mp3 || wispen_drmp3_format(mp3.get()).channels != static_cast<std::uint32_t>(channels)) {
        continue;
      }
      FloatSamples warmup(static_cast<std::size_t>(kChunkWarmupFrames) * channels);
      if (wispen_drmp3_read_f32(mp3.get(), kChunkWarmupFrames, warmup.data()) !=
          static_cast<std::uint64_t>(kChunkWarmupFrames)) {
        continue;
      }
      got[1] = static_cast<std::int64_t>(wispen_drmp3_read_f32(
          mp3.get(), static_cast<std::uint64_t>(chunk1_frames), chunk1.data()));
    }
  });
  if (got[0] < chunk0_frames || got[1] < kSeamWindowFrames) return false;
  // Chunk 0 holds decoded frames skip.. at out[0..], so its nominal seam is start - skip.
  const std::int64_t place = find_seam(out, got[0], chunk1.data(), start - skip, channels);
  if (place < 0 || place + got[1] < total) return false;
  std::copy(chunk1.begin(),
            chunk1.begin() + static_cast<std::ptrdiff_t>((total - place) * channels),
            out + place * channels);
  return true;
}

[[noreturn]] void throw_open_failure(const InputSource& input, OpenFailure failure) {
  if (failure == OpenFailure::Buffer) throw_audio_error("dr", "cannot decode mp3 buffer");
  throw_audio_error("dr", "cannot open mp3 " + input.path);
}

template <class Result, class Read>
Result decode_range(const InputSource& input, const DecodeOptions& options, OpenFailure failure,
                    Read&& read) {
  Mp3Decoder decoder(input, std::is_same_v<Result, DecodedAudioInt16>);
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
  // A whole long file decodes in two chunks on the worker pool; the serial decode below
  // redoes anything the chunks could not line up. Images given as bytes stay serial.
  if (failure == OpenFailure::File && input.in_memory() && options.duration < 0 &&
      !(options.offset > 0)) {
    Mp3Decoder decoder(input);
    if (decoder.is_open() && should_decode_in_parallel(decoder.frames(), options)) {
      DecodedAudio result;
      result.channels = decoder.channels();
      result.samplerate = decoder.samplerate();
      result.samples.resize(static_cast<std::size_t>(decoder.frames()) * result.channels);
      if (decode_in_two_chunks(decoder, decoder.frames(), result.samples.data())) {
        result.frames = decoder.frames();
        return result;
      }
    }
  }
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
