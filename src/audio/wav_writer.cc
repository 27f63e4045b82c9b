/*
 * Converts blocks of interleaved float samples to the chosen sample format and hands them to
 * dr_wav, which passes the encoded bytes back through two static callbacks to a file descriptor or
 * a growable vector. The callbacks record a file I/O failure in sink_failed_, and the constructor,
 * write and close turn it into an exception. The destructor and close share finish, which acts
 * once; the destructor drops any error, so a caller who must know calls close first.
 */
#include "audio/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "audio/audio_types.h"

namespace wispen::audio {

namespace {

[[noreturn]] void throw_wav_write_error(const std::string& message) {
  throw_audio_error("wav-write", message);
}

// RIFF sizes are 32-bit: "WAVE", the 16-byte fmt chunk and the data chunk header take 36 bytes
// of the RIFF size besides the (even-padded) data.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 1;

}  // namespace

// Scaled by 32767, 1.0 gives 32767 and -1.0 gives -32767, while 0.5 gives 16383.5 and is cut to
// 16383. NaN is handled first because clamp would let it through and casting it to an integer is
// undefined.
std::int16_t wav_sample_pcm16(float x) {
  if (std::isnan(x)) return INT16_MIN;
  const float s = std::clamp(32767.0f * x, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(s);
}

std::int32_t wav_sample_pcm24(float x) {
  if (std::isnan(x)) return -8388608;
  const double s = std::clamp(static_cast<double>(8388607.0f * x), -8388608.0, 8388607.0);
  return static_cast<std::int32_t>(s);
}

// The product is taken in double because float cannot hold 2147483647: it would round to
// 2147483648, which does not fit the result for an input of 1.0.
std::int32_t wav_sample_pcm32(float x) {
  if (std::isnan(x)) return INT32_MIN;
  const double s = std::clamp(2147483647.0 * static_cast<double>(x), -2147483648.0, 2147483647.0);
  return static_cast<std::int32_t>(s);
}

WavWriter::WavWriter(const std::string& path, std::int32_t channels, std::int32_t samplerate,
                     const std::string& subtype, bool to_memory, const std::string& shown_path)
    : channels_(channels), to_memory_(to_memory) {
  if (channels <= 0 || samplerate <= 0) throw_wav_write_error("bad parameters");
  std::uint32_t format_tag = WISPEN_DR_FORMAT_PCM;
  if (subtype.empty() || subtype == "PCM_16") {
    bits_ = 16;
  } else if (subtype == "PCM_24") {
    bits_ = 24;
  } else if (subtype == "PCM_32") {
    bits_ = 32;
  } else if (subtype == "FLOAT") {
    bits_ = 32;
    is_float_ = true;
    format_tag = 3;
  } else {
    throw_wav_write_error("unknown subtype '" + subtype + "' (PCM_16|PCM_24|PCM_32|FLOAT)");
  }
  // The header stores the channel count in 16 bits and the byte rate in 32: a format past
  // either would be written with wrapped fields.
  const std::uint64_t byte_rate =
      static_cast<std::uint64_t>(samplerate) * static_cast<std::uint64_t>(channels) * (bits_ / 8);
  if (channels > 65535 || byte_rate > 0xFFFFFFFFull) throw_wav_write_error("bad parameters");
  if (!to_memory) {
    // Opened only after the parameters passed, because O_TRUNC empties an existing file at once.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_wav_write_error("cannot open " + shown_path);
  }
  wav_ = wispen_drwav_writer_open(format_tag, static_cast<std::uint32_t>(channels),
                                  static_cast<std::uint32_t>(samplerate), bits_, &sink_write,
                                  &sink_seek, this);
  // A constructor that throws runs no destructor, so the writer and the descriptor are released
  // here.
  if (wav_ == nullptr || sink_failed_) {
    wispen_drwav_writer_close(wav_);
    wav_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw_wav_write_error(to_memory ? "cannot open memory writer" : "cannot open " + shown_path);
  }
  opened_ = true;
}

WavWriter::~WavWriter() {
  finish();
}

// Returns the number of bytes taken; after a file error it refuses all further data with 0. In
// memory it overwrites from memory_position_ and only ever grows the image: 4 bytes at position 40
// of a 1000-byte image leave its size at 1000, so a seek back to patch the header loses nothing.
std::size_t WavWriter::sink_write(void* user, const void* data, std::size_t bytes) {
  auto* self = static_cast<WavWriter*>(user);
  if (self->sink_failed_) return 0;
  if (self->to_memory_) {
    const std::uint64_t end = self->memory_position_ + bytes;
    if (end > self->bytes_.size()) self->bytes_.resize(end);
    std::memcpy(self->bytes_.data() + self->memory_position_, data, bytes);
    self->memory_position_ = end;
    return bytes;
  }
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(self->fd_, p + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      self->sink_failed_ = true;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

int WavWriter::sink_seek(void* user, std::uint64_t offset) {
  auto* self = static_cast<WavWriter*>(user);
  if (self->to_memory_) {
    if (offset > self->bytes_.size()) self->bytes_.resize(offset);
    self->memory_position_ = offset;
    return 1;
  }
  if (::lseek(self->fd_, static_cast<off_t>(offset), SEEK_SET) >= 0) return 1;
  self->sink_failed_ = true;
  return 0;
}

void WavWriter::write(const float* x, std::int64_t frames) {
  if (!opened_ || closed_) throw_wav_write_error("write after close");
  if (frames < 1) return;
  // The limit covers all blocks together: at 4294967258 data bytes, stereo PCM_16 with 4 bytes a
  // frame ends at 1073741814 frames.
  const std::size_t n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
  // dr_wav would clamp the 32-bit sizes silently and leave a file that reads back short.
  if (n * (bits_ / 8) > kMaxDataBytes - data_bytes_) {
    throw_wav_write_error("data exceeds the 4 GiB RIFF limit");
  }
  const void* samples = x;
  if (is_float_) {
    samples = x;
  } else if (bits_ == 16) {
    pcm16_.resize(n);
    for (std::size_t i = 0; i < n; ++i) pcm16_[i] = wav_sample_pcm16(x[i]);
    samples = pcm16_.data();
  } else if (bits_ == 24) {
    // Each sample is packed as three bytes, lowest first: -2 is 0xFFFFFFFE and becomes FE FF FF.
    pcm24_.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
      const auto s = static_cast<std::uint32_t>(wav_sample_pcm24(x[i]));
      pcm24_[3 * i] = static_cast<std::uint8_t>(s);
      pcm24_[3 * i + 1] = static_cast<std::uint8_t>(s >> 8);
      pcm24_[3 * i + 2] = static_cast<std::uint8_t>(s >> 16);
    }
    samples = pcm24_.data();
  } else {
    pcm32_.resize(n);
    for (std::size_t i = 0; i < n; ++i) pcm32_[i] = wav_sample_pcm32(x[i]);
    samples = pcm32_.data();
  }
  const std::uint64_t written =
      wispen_drwav_writer_write(wav_, static_cast<std::uint64_t>(frames), samples);
  if (written != static_cast<std::uint64_t>(frames) || sink_failed_) {
    throw_wav_write_error("short write");
  }
  // Counted only after a complete write, so the total stays within kMaxDataBytes and the
  // subtraction in the size check cannot wrap.
  data_bytes_ += n * (bits_ / 8);
}

// The descriptor must outlive the dr_wav close, which can still write and seek through the
// callbacks. A failing ::close also counts as a failed write.
void WavWriter::finish() noexcept {
  if (!opened_ || closed_) return;
  closed_ = true;
  wispen_drwav_writer_close(wav_);
  wav_ = nullptr;
  if (fd_ >= 0 && ::close(fd_) != 0) sink_failed_ = true;
  fd_ = -1;
}

// Only the first call can throw; a repeat returns quietly even if the first one failed.
void WavWriter::close() {
  if (!opened_ || closed_) return;
  finish();
  // The final sizes went out in finish(); a file that could not take them is not complete.
  if (sink_failed_) throw_wav_write_error("short write");
}

std::vector<std::uint8_t> WavWriter::take_bytes() {
  if (!to_memory_ || !closed_) return {};
  return std::move(bytes_);
}

}  // namespace wispen::audio
